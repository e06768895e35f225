#!/bin/sh
# The zip that CPack makes holds exactly what a Windows user needs, and the
# import library in it links a C program against the DLL's undecorated names.
# usage: check_zip.sh CPACK-CONFIG OUT-DIR NAME C-COMPILER
set -eu
config=$1 out=$2 name=$3 cc=$4
rm -rf "$out"
mkdir -p "$out"
cpack --config "$config" -B "$out" >/dev/null
actual=$(cd "$out" && cmake -E tar tf "$name.zip" | grep -v '/$' | sort)
want=$(printf '%s\n' README-windows.txt bin/kestrel.dll bin/kestrelctl.exe include/kestrel.h \
    lib/kestrel.def lib/libkestrel.dll.a | sed "s|^|$name/|" | sort)
if [ "$actual" != "$want" ]; then
    echo "$name.zip holds:"
    echo "$actual"
    exit 1
fi
(cd "$out" && cmake -E tar xf "$name.zip")
cat >"$out/app.c" <<'C'
#include "kestrel.h"
int main(void) { return PortClose(KESTREL_NO_PORT) == 1 ? 0 : 1; }
C
"$cc" "$out/app.c" -I"$out/$name/include" -L"$out/$name/lib" -lkestrel -o "$out/app.exe"
echo "$name.zip: contents as expected; a C program links against its import library"
