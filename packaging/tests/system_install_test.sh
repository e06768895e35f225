#!/usr/bin/env bash
# Installs every package on this machine with dpkg, uses them from the system
# paths (the tools, a consumer built with pkg-config and with find_package and
# no search path of ours, the Python module, kestreld with its user and units),
# then purges them again. The user kestrel that kestreld's package makes stays
# after a purge, as Debian leaves system users; this test removes it again
# when it was not there before.
# Changes the system while it runs: only as root, and only when no kestrel
# package was installed before (ctest label "system"; ctest -LE system
# leaves it out).
#   system_install_test.sh DEB_DIR CONSUMER_SOURCE CMAKE CC
set -euo pipefail
debs=$1 consumer=$2 cmake=$3 cc=$4
skip() { echo "system_install_test: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (it installs the packages with dpkg)"

# One such run at a time on this machine (other build trees may run it too).
exec 9>/run/lock/kestrel-system-install-test
flock -n 9 || skip "another run of this test holds /run/lock/kestrel-system-install-test"

shopt -s nullglob
files=("$debs"/*.deb)
[ ${#files[@]} -gt 0 ] || { echo "system_install_test: no packages in $debs" >&2; exit 1; }
packages=()
for deb in "${files[@]}"; do
    packages+=("$(dpkg-deb -f "$deb" Package)")
done
for p in "${packages[@]}" kestrel; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qvx 'not-installed'; then
        skip "$p is already installed here; this test leaves such a machine alone"
    fi
done

kestreld_deb=
for deb in "${files[@]}"; do
    if [ "$(dpkg-deb -f "$deb" Package)" = kestreld ]; then kestreld_deb=$deb; fi
done
user_before=$(getent passwd kestrel || true)
group_before=$(getent group kestrel || true)
etc_before=
[ ! -e /etc/kestrel ] || etc_before=yes

work=$(mktemp -d)
sim_pid=
daemon_pid=
installed=
# The user and group kestreld's package made, when they were not here before.
remove_kestrel_user() {
    if [ -n "$kestreld_deb" ] && [ -z "$user_before" ] && getent passwd kestrel >/dev/null; then
        userdel kestrel || echo "system_install_test: userdel kestrel failed" >&2
    fi
    if [ -n "$kestreld_deb" ] && [ -z "$group_before" ] && getent group kestrel >/dev/null; then
        groupdel kestrel || echo "system_install_test: groupdel kestrel failed" >&2
    fi
}
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    if [ -n "$installed" ]; then
        dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
        remove_kestrel_user
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "system_install_test: $*" >&2; exit 1; }

installed=yes
if ! dpkg -i "${files[@]}" >"$work/install.log" 2>&1; then
    if grep -q 'dpkg frontend lock\|dpkg status database is locked' "$work/install.log"; then
        installed=
        skip "dpkg is busy (another dpkg or apt holds its lock)"
    fi
    cat "$work/install.log" >&2
    fail "dpkg -i failed"
fi
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" | grep -qx 'install ok installed' || fail "$p is not installed"
done
multiarch=$(dpkg-deb -f "$debs"/libkestrel1_*.deb Architecture)
multiarch=$(dpkg-architecture -a"$multiarch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# The trigger ran ldconfig: the loader knows the library.
ldconfig -p | grep -E "libkestrel\.so\.1 .*=> (/usr)?/lib/$multiarch/libkestrel\.so\.1$" >/dev/null ||
    fail "ldconfig does not list /usr/lib/$multiarch/libkestrel.so.1"

# Nothing of the build tree or the caller's environment may help.
unset KESTREL_LIBRARY LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH PYTHONPATH
cd "$work"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

[ "$(kestrelctl --version)" = "kestrelctl 1.0.0" ] || fail "kestrelctl --version"
[ "$(command -v kestrelctl)" = /usr/bin/kestrelctl ] || fail "kestrelctl is not /usr/bin/kestrelctl"
[ -f /usr/share/man/man1/kestrelctl.1.gz ] || fail "no kestrelctl(1)"
# The demo's dependencies (Qt) all resolve from the system.
if [ -e /usr/bin/KM2437T-4469 ]; then
    libs=$(LD_TRACE_LOADED_OBJECTS=1 /usr/bin/KM2437T-4469) || fail "KM2437T-4469 does not load"
    grep -q 'not found' <<<"$libs" && fail "KM2437T-4469 lacks: $(grep 'not found' <<<"$libs")"
fi

[ "$(pkg-config --modversion kestrel)" = 1.0.0 ] || fail "pkg-config finds no kestrel"
[ "$(realpath "$(pkg-config --variable=libdir kestrel)")" = "/usr/lib/$multiarch" ] ||
    fail "pkg-config libdir is $(pkg-config --variable=libdir kestrel)"
# shellcheck disable=SC2046
"$cc" -o by_pkgconfig "$consumer/main.c" $(pkg-config --cflags --libs kestrel) ||
    fail "build with pkg-config"
"$cmake" -S "$consumer" -B by_cmake >/dev/null || fail "find_package(kestrel) from /usr"
"$cmake" --build by_cmake >/dev/null || fail "build with find_package"

/usr/bin/kestrel-sim >sim.out &
sim_pid=$!
for _ in $(seq 50); do
    KESTREL_COM1=$(head -n 1 sim.out)
    [ -n "$KESTREL_COM1" ] && break
    sleep 0.1
done
[ -n "$KESTREL_COM1" ] || fail "kestrel-sim did not start"
export KESTREL_COM1

for program in ./by_pkgconfig ./by_cmake/consumer; do
    readelf -d "$program" | grep -E 'R(UN)?PATH' >/dev/null && fail "$program carries a search path"
    out=$("$program") || fail "$program failed"
    [ "$out" = 05FA45C5 ] || fail "$program printed $out"
done
out=$(kestrelctl h4100 read) || fail "kestrelctl h4100 read failed"
[ "$out" = 12345678 ] || fail "kestrelctl printed $out"

out=$(/usr/bin/python3 -c '
import kestrel, os
assert kestrel.__file__.startswith("/usr/lib/python3/dist-packages/"), kestrel.__file__
with kestrel.Reader(port=1) as r:
    print(r.h4150_read(5).hex().upper())
') || fail "python3: import kestrel and a read failed"
[ "$out" = 05FA45C5 ] || fail "Python printed $out"

if [ -n "$kestreld_deb" ]; then
    [ "$(command -v kestreld)" = /usr/sbin/kestreld ] || fail "kestreld is not /usr/sbin/kestreld"
    for page in man8/kestreld.8.gz man5/kestreld.conf.5.gz; do
        [ -f "/usr/share/man/$page" ] || fail "no /usr/share/man/$page"
    done
    dpkg-query -W -f='${Conffiles}\n' kestreld | grep -q '^ /etc/kestrel/kestreld.conf ' ||
        fail "/etc/kestrel/kestreld.conf is not a conffile of kestreld"
    # postinst made the user from the sysusers.d entry, in the dialout group.
    if command -v systemd-sysusers >/dev/null; then
        getent passwd kestrel >/dev/null || fail "postinst made no user kestrel"
        id -nG kestrel | tr ' ' '\n' | grep -qx dialout || fail "kestrel is not in dialout"
        if command -v systemd-analyze >/dev/null; then
            # --man=no: man itself need not be installed (the pages are checked above).
            out=$(systemd-analyze verify --man=no /usr/lib/systemd/system/kestreld.socket \
                /usr/lib/systemd/system/kestreld.service 2>&1) || true
            [ -z "$out" ] || fail "systemd-analyze verify of the installed units: $out"
        fi
    fi
    # The installed daemon serves the installed kestrelctl.
    /usr/sbin/kestreld --reader "door=$KESTREL_COM1" --socket "$work/kestreld.sock" --foreground \
        2>kestreld.err &
    daemon_pid=$!
    for _ in $(seq 50); do
        [ -S "$work/kestreld.sock" ] && break
        sleep 0.1
    done
    [ -S "$work/kestreld.sock" ] || fail "kestreld did not make its socket: $(cat kestreld.err)"
    out=$(KESTREL_SOCKET=$work/kestreld.sock kestrelctl --device kestreld:door h4100 read) ||
        fail "kestrelctl through kestreld failed: $(cat kestreld.err)"
    [ "$out" = 12345678 ] || fail "kestrelctl through kestreld printed $out"
    kill "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=
    [ ! -e "$work/kestreld.sock" ] || fail "kestreld left its socket behind"
fi

kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true
sim_pid=
dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qvx 'not-installed'; then
        fail "$p is still on the machine"
    fi
done
[ ! -e "/usr/lib/$multiarch/libkestrel.so.1" ] || fail "the library is still there"
if [ -n "$kestreld_deb" ]; then
    # A purge takes the conffile, and the folder when the package made it.
    for f in /etc/kestrel/kestreld.conf /usr/sbin/kestreld \
             /usr/lib/systemd/system/kestreld.service /usr/lib/sysusers.d/kestreld.conf; do
        [ ! -e "$f" ] || fail "$f is still there after the purge"
    done
    [ -n "$etc_before" ] || [ ! -e /etc/kestrel ] || fail "/etc/kestrel is still there after the purge"
fi
installed=
remove_kestrel_user
ldconfig -p | grep libkestrel.so.1 >/dev/null && fail "ldconfig still lists libkestrel.so.1"
echo "system_install_test: installed, used from the system paths and purged: ${packages[*]}"
