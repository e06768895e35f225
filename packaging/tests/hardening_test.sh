#!/usr/bin/env bash
# The shipped binaries are linked with full RELRO (read-only relocations and
# immediate binding) and built with the stack protector and fortified calls.
#   hardening_test.sh BINARY...
# Names listed in $KESTREL_NO_STACK_PROTECTOR are built without the stack
# protector on purpose (the library on ARM: see the top CMakeLists.txt).
# Names in $KESTREL_NO_FORTIFIED_CALL are built fortified but may hold no call
# the compiler can check (the library on armhf: its one checked copy is
# resolved at compile time there).
set -euo pipefail
failures=0
for bin in "$@"; do
    name=$(basename "$bin")
    problems=()
    readelf -lW "$bin" | grep 'GNU_RELRO' >/dev/null || problems+=("no GNU_RELRO segment")
    readelf -dW "$bin" | grep -E '\((FLAGS|FLAGS_1)\).*(BIND_NOW|NOW)' >/dev/null ||
        problems+=("not linked with -z now (no BIND_NOW)")
    imports=$(nm -D --undefined-only "$bin" | awk '{print $NF}' | sed 's/@.*//')
    ssp="stack protector"
    case " ${KESTREL_NO_STACK_PROTECTOR:-} " in
        *" $name "*) ssp="no stack protector (on purpose)" ;;
        *) grep -qx '__stack_chk_fail' <<<"$imports" || problems+=("no stack protector") ;;
    esac
    fortify="fortified calls"
    if ! grep -Eq '^__[a-z_]+_chk$' <<<"$(grep -vx '__stack_chk_fail' <<<"$imports" || true)"; then
        case " ${KESTREL_NO_FORTIFIED_CALL:-} " in
            *" $name "*) fortify="no checkable call to fortify" ;;
            *) problems+=("no fortified call") ;;
        esac
    fi
    if [ ${#problems[@]} -gt 0 ]; then
        (IFS=';' && echo "hardening_test: $name: ${problems[*]}" >&2)
        failures=$((failures + 1))
    else
        echo "$name: GNU_RELRO, BIND_NOW, $ssp, $fortify"
    fi
done
[ "$failures" = 0 ]
