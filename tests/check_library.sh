#!/bin/sh
# The shared library exports exactly the public functions and needs only libc.
# usage: check_library.sh LIBRARY EXPECTED-NAMES-FILE
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
want=$(sort "$expected")
if [ "$actual" != "$want" ]; then
    echo "exports differ from $expected:"
    printf '%s\n' "$actual" > /tmp/kestrel-exports.$$
    printf '%s\n' "$want" | diff - /tmp/kestrel-exports.$$ || true
    rm -f /tmp/kestrel-exports.$$
    exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    echo "needs more than libc.so.6: $needed"
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libkestrel.so.1" ]; then
    echo "SONAME is '$soname', not libkestrel.so.1"
    exit 1
fi
echo "exports, dependencies and SONAME as expected"
