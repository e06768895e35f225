#!/bin/sh
# kestrel.dll exports exactly the public names, undecorated, and imports only
# KERNEL32 and the C runtime; the programs that ship with it need nothing else.
# usage: check_dll.sh OBJDUMP DLL EXPECTED-NAMES-FILE [PROGRAM.EXE...]
set -eu
objdump=$1 dll=$2 expected=$3
shift 3
status=0
exports=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
want=$(sort "$expected")
if [ "$exports" != "$want" ]; then
    echo "exports of $dll differ from $expected:"
    printf '%s\n' "$want" >"$dll.want"
    printf '%s\n' "$exports" | diff "$dll.want" - || true
    rm -f "$dll.want"
    status=1
fi
# Imports allowed besides the C runtime: KERNEL32 for all, kestrel.dll for programs.
check_imports() {
    extra=$("$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        grep -viE "^(KERNEL32\.dll|msvcrt\.dll|api-ms-win-crt-.*\.dll|ucrtbase\.dll$2)$" || true)
    if [ -n "$extra" ]; then
        echo "$1 imports more than KERNEL32 and the C runtime: $extra"
        status=1
    fi
}
check_imports "$dll" ""
for program in "$@"; do check_imports "$program" "|kestrel\.dll"; done
[ "$status" -eq 0 ] && echo "$(echo "$exports" | wc -l) exports, undecorated; imports as expected"
exit "$status"
