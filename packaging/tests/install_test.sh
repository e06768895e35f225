#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the consumer against it
# with pkg-config and with find_package, and runs both, the installed
# kestrelctl and the installed Python package against the installed kestrel-sim.
# The install goes under a DESTDIR of the test's own: the udev rule's folder is
# absolute, and nothing may land outside the temporary folder.
#   install_test.sh BUILD_DIR CONSUMER_SOURCE CMAKE CC PKG_CONFIG LIBDIR UDEV_RULES_DIR
set -euo pipefail
build=$1 consumer=$2 cmake=$3 cc=$4 pkg_config=$5 libdir=$6 udev_rules=$7

work=$(mktemp -d)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

DESTDIR=$work/root "$cmake" --install "$build" --prefix /opt/kestrel >/dev/null
prefix=$work/root/opt/kestrel
case $udev_rules in
/*) rule=$work/root$udev_rules/60-kestrel-ftdi-latency.rules ;;
*) rule=$prefix/$udev_rules/60-kestrel-ftdi-latency.rules ;;
esac
[ -f "$rule" ] || fail "the udev rule is not in $udev_rules"
# Outside /usr the configuration follows the prefix; only the package's is /etc.
[ ! -e "$work/root/etc" ] || fail "installed into /etc: $(find "$work/root/etc")"

for f in $libdir/libkestrel.so.1.0.0 $libdir/libkestrel.so.1 $libdir/libkestrel.so include/kestrel.h \
         $libdir/pkgconfig/kestrel.pc $libdir/cmake/kestrel/kestrelConfig.cmake \
         $libdir/cmake/kestrel/kestrelConfigVersion.cmake $libdir/cmake/kestrel/kestrelTargets.cmake \
         bin/kestrelctl bin/kestrel-sim share/man/man1/kestrelctl.1.gz \
         sbin/kestreld etc/kestrel/kestreld.conf lib/systemd/system/kestreld.service \
         lib/systemd/system/kestreld.socket share/man/man8/kestreld.8.gz \
         lib/python3/dist-packages/kestrel/__init__.py \
         lib/python3/dist-packages/kestrel/result_codes.tsv \
         lib/python3/dist-packages/kestrel/libkestrel.so.1; do
    [ -e "$prefix/$f" ] || fail "missing $f"
done
[ "$(readlink "$prefix/$libdir/libkestrel.so.1")" = libkestrel.so.1.0.0 ] || fail "SONAME link"
[ "$(readlink "$prefix/$libdir/libkestrel.so")" = libkestrel.so.1 ] || fail "development link"

# pkg-config, as docs/library.md gives it: nothing but the .pc's flags. Its
# Libs carry the runpath to this prefix, so the program runs below without
# LD_LIBRARY_PATH (or ldconfig).
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$("$pkg_config" --modversion kestrel)" = 1.0.0 ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" -o "$work/by_pkgconfig" "$consumer/main.c" $("$pkg_config" --cflags --libs kestrel)
# find_package
"$cmake" -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/consumer" >/dev/null

"$prefix/bin/kestrel-sim" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 50); do
    KESTREL_COM1=$(head -n 1 "$work/sim.out")
    [ -n "$KESTREL_COM1" ] && break
    sleep 0.1
done
[ -n "$KESTREL_COM1" ] || fail "kestrel-sim did not start"
export KESTREL_COM1
unset KESTREL_LIBRARY LD_LIBRARY_PATH

for program in "$work/by_pkgconfig" "$work/consumer/consumer"; do
    out=$("$program") || fail "$program failed"
    [ "$out" = 05FA45C5 ] || fail "$program printed $out"
done

out=$("$prefix/bin/kestrelctl" h4100 read) || fail "installed kestrelctl failed"
[ "$out" = 12345678 ] || fail "kestrelctl printed $out"

out=$(PYTHONPATH=$prefix/lib/python3/dist-packages /usr/bin/python3 -c '
import kestrel, os, sys
assert os.path.realpath(kestrel.lib._name).startswith(sys.argv[1]), kestrel.lib._name
with kestrel.Reader(port=1) as r:
    print(r.h4150_read(5).hex().upper())
' "$prefix") || fail "installed Python package failed"
[ "$out" = 05FA45C5 ] || fail "Python printed $out"

echo "install_test: 1 passed, 0 failed"
