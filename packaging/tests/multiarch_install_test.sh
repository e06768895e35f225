#!/usr/bin/env bash
# libkestrel1 and libkestrel-dev of two architectures (amd64 and arm64, say)
# install side by side with dpkg -i, each library in its own multiarch
# directory, the shared files (the header) identical, as dpkg demands of
# Multi-Arch: same packages; and both go away cleanly.
#   multiarch_install_test.sh NATIVE-DEB-DIR FOREIGN-DEB-DIR
# Exits 77 (skipped) unless root, with the foreign architecture enabled and
# none of these packages installed before: it never touches what it did not
# install itself.
set -euo pipefail
native_dir=$1
foreign_dir=$2
skip() {
    echo "multiarch_install_test: skipped: $*"
    exit 77
}
fail() {
    echo "multiarch_install_test: $*" >&2
    exit 1
}
[ "$(id -u)" = 0 ] || skip "dpkg -i needs root"
# The same lock as the system install test: one of them at a time on a machine.
exec 9>/run/lock/kestrel-system-install-test
flock -w 300 9 || skip "another install test holds /run/lock/kestrel-system-install-test"

names=(libkestrel1 libkestrel-dev)
debs=()
for dir in "$native_dir" "$foreign_dir"; do
    for name in "${names[@]}"; do
        found=("$dir"/"${name}"_*.deb)
        [ -f "${found[0]}" ] || fail "no ${name} package in $dir"
        [ ${#found[@]} = 1 ] || fail "more than one ${name} package in $dir"
        debs+=("${found[0]}")
    done
done
native_arch=$(dpkg-deb -f "${debs[0]}" Architecture)
foreign_arch=$(dpkg-deb -f "${debs[2]}" Architecture)
[ "$native_arch" = "$(dpkg --print-architecture)" ] || fail "${debs[0]} is not for this machine"
[ "$native_arch" != "$foreign_arch" ] || fail "both package sets are for $native_arch"
dpkg --print-foreign-architectures | grep -qx "$foreign_arch" ||
    skip "dpkg does not know the architecture $foreign_arch (dpkg --add-architecture)"
for deb in "${debs[@]}"; do
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done

packages=()
for arch in "$native_arch" "$foreign_arch"; do
    for name in "${names[@]}"; do
        packages+=("$name:$arch")
    done
done
installed() {
    dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qvx 'not-installed'
}
for p in "${packages[@]}"; do
    ! installed "$p" || skip "$p is installed already"
done

# Another dpkg at work on the machine holds the lock for a while: wait for it.
dpkg_retry() {
    local out
    for _ in $(seq 60); do
        if out=$(dpkg "$@" 2>&1); then
            return 0
        fi
        grep -q 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
        sleep 1
    done
    echo "$out" >&2
    return 1
}
trap 'dpkg_retry --purge "${packages[@]}" >/dev/null 2>&1 || true' EXIT
dpkg_retry -i "${debs[@]}" || fail "dpkg -i of both architectures failed"

for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p")" = "ii " ] || fail "$p is not installed"
done
files=$(dpkg -L "${packages[@]}" | sort -u)
machines=()
for arch in "$native_arch" "$foreign_arch"; do
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    dir=/usr/lib/$triplet
    [ -f "$dir/libkestrel.so.1" ] || fail "no $dir/libkestrel.so.1"
    [ -L "$dir/libkestrel.so" ] || fail "no link $dir/libkestrel.so"
    [ -f "$dir/pkgconfig/kestrel.pc" ] || fail "no $dir/pkgconfig/kestrel.pc"
    dpkg -L "libkestrel1:$arch" | grep -qx "$dir/libkestrel.so.1" ||
        fail "$dir/libkestrel.so.1 is not from libkestrel1:$arch"
    machines+=("$(readelf -h "$dir/libkestrel.so.1" | sed -n 's/^ *Machine: *//p')")
done
[ "${machines[0]}" != "${machines[1]}" ] || fail "both libraries are built for ${machines[0]}"
# The header is shared: both packages own it.
for arch in "$native_arch" "$foreign_arch"; do
    dpkg -L "libkestrel-dev:$arch" | grep -qx /usr/include/kestrel.h ||
        fail "libkestrel-dev:$arch does not hold /usr/include/kestrel.h"
done

dpkg_retry --purge "${packages[@]}" || fail "dpkg --purge failed"
trap - EXIT
for p in "${packages[@]}"; do
    ! installed "$p" || fail "$p is still installed"
done
left=()
while IFS= read -r f; do
    if [ -L "$f" ] || { [ -e "$f" ] && [ ! -d "$f" ]; }; then
        left+=("$f")
    fi
done <<<"$files"
[ ${#left[@]} = 0 ] || fail "left behind: ${left[*]}"
echo "multiarch_install_test: ${names[*]} for $native_arch and $foreign_arch (${machines[*]}) installed side by side and removed cleanly"
