#!/usr/bin/env bash
# Builds the Debian packages from the build tree into OUT_DIR, as
# `cmake --build BUILD_DIR --target package` does.
#   deb_build.sh BUILD_DIR CPACK OUT_DIR
set -euo pipefail
build=$1 cpack=$2 out=$3
rm -rf "$out"
mkdir -p "$out"
if ! (cd "$out" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1); then
    cat "$out/cpack.log" >&2
    echo "deb_build: cpack failed" >&2
    exit 1
fi
ls "$out"/*.deb
