#!/bin/sh
# The units as systemd reads them: systemd-analyze verify says nothing (it
# exits 0 even when it finds errors, so any output fails), and the service's
# exposure is at most 2.0. Usage: systemd_units_test.sh UNIT_DIR KESTRELD
set -eu
units=$1 kestreld=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed: skipped"
    exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestreld-units-XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
# The installed path is not there on a build machine: the built program stands in.
sed "s|^ExecStart=/usr/sbin/kestreld |ExecStart=$kestreld |" "$units/kestreld.service" \
    >"$tmp/kestreld.service"
cp "$units/kestreld.socket" "$tmp/kestreld.socket"
# --man=no: the units' man pages are not installed on a build machine (the
# package tests check that the package ships them).
out=$(cd "$tmp" && systemd-analyze verify --man=no ./kestreld.socket ./kestreld.service 2>&1) || true
if [ -n "$out" ]; then
    echo "systemd-analyze verify:"
    echo "$out"
    exit 1
fi
(cd "$tmp" && systemd-analyze security --offline=yes --threshold=20 ./kestreld.service) \
    >"$tmp/security" 2>&1 || {
    cat "$tmp/security"
    exit 1
}
grep "Overall exposure level" "$tmp/security"
# One truth for the socket: the unit makes it as the daemon would without it.
help=$("$kestreld" --help)
socket_unit=$units/kestreld.socket
for expected in "ListenStream=/run/kestrel/kestreld.sock:(/run/kestrel/kestreld.sock)" \
    "SocketGroup=kestrel:group (kestrel)" "SocketMode=0660:made 0660" \
    "DirectoryMode=0750:folder made 0750"; do
    line=${expected%%:*} words=${expected#*:}
    grep -qx "$line" "$socket_unit" || { echo "kestreld.socket lacks $line"; exit 1; }
    case $help in *"$words"*) ;; *) echo "kestreld --help lacks \"$words\""; exit 1 ;; esac
done
echo "kestreld.socket makes the socket as kestreld does"
