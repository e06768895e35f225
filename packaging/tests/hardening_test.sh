#!/usr/bin/env bash
# The shipped binaries are linked with full RELRO (read-only relocations and
# immediate binding) and built with the stack protector and fortified calls.
#   hardening_test.sh BINARY...
set -euo pipefail
failures=0
fail() { echo "hardening_test: $*" >&2; failures=$((failures + 1)); }
for bin in "$@"; do
    name=$(basename "$bin")
    readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "$name has no GNU_RELRO segment"
    readelf -dW "$bin" | grep -Eq '\((FLAGS|FLAGS_1)\).*(BIND_NOW|NOW)' ||
        fail "$name is not linked with -z now (no BIND_NOW)"
    imports=$(nm -D --undefined-only "$bin" | awk '{print $NF}' | sed 's/@.*//')
    grep -qx '__stack_chk_fail' <<<"$imports" || fail "$name has no stack protector"
    grep -Eq '^__[a-z_]+_chk$' <<<"$(grep -vx '__stack_chk_fail' <<<"$imports")" ||
        fail "$name calls no fortified function"
    echo "$name: GNU_RELRO, BIND_NOW, stack protector, fortified calls"
done
[ "$failures" = 0 ]
