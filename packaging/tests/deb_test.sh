#!/usr/bin/env bash
# cpack -G DEB makes a package that holds the library, its development files,
# the tools and the Python package, and whose programs run from its contents.
#   deb_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_test: $*" >&2; exit 1; }

(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/kestrel_*.deb) || fail "no package made"

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/lib/libkestrel.so.1 ./usr/lib/libkestrel.so.1.0.0 ./usr/include/kestrel.h \
         ./usr/lib/pkgconfig/kestrel.pc ./usr/lib/cmake/kestrel/kestrelConfig.cmake \
         ./usr/bin/kestrelctl ./usr/bin/kestrel-sim ./usr/share/man/man1/kestrelctl.1 \
         ./usr/lib/python3/dist-packages/kestrel/__init__.py; do
    grep -qx "$f" "$work/files" || fail "package lacks $f"
done
dpkg-deb -f "$deb" Package | grep -qx kestrel || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no shared library dependencies"

dpkg-deb -x "$deb" "$work/root"
out=$("$work/root/usr/bin/kestrelctl" --version) || fail "packaged kestrelctl does not run"
[ "$out" = "kestrelctl 1.0.0" ] || fail "kestrelctl --version printed $out"
echo "deb_test: 1 passed, 0 failed"
