#!/usr/bin/env bash
# The kestreld package beyond what deb_test.sh checks of every package: modes
# and owners, the conffile, the units and the files systemd reads exactly as
# in the source, maintainer scripts that are ours and nothing else, a default
# configuration that only comments and that documents every key kestreld
# reads (kestreld.conf(5) too), and kestreld reading it as TOML.
#   kestreld_deb_test.sh DEB_DIR SOURCE_DIR [KESTRELD]
# Without the program (a cross build) the last check is left out.
set -euo pipefail
debs=$1 source=$2 kestreld=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "kestreld_deb_test: $*" >&2; failures=$((failures + 1)); }

shopt -s nullglob
found=("$debs"/kestreld_*.deb)
[ ${#found[@]} = 1 ] || { echo "kestreld_deb_test: not one kestreld package in $debs" >&2; exit 1; }
deb=${found[0]}
tree=$work/tree
dpkg-deb -R "$deb" "$tree"

# Mode, owner and path of every file (directories are 0755 root/root).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$work/listing"
cat >"$work/want" <<'LIST'
-rw-r--r-- root/root ./etc/kestrel/kestreld.conf
-rw-r--r-- root/root ./usr/lib/systemd/system/kestreld.service
-rw-r--r-- root/root ./usr/lib/systemd/system/kestreld.socket
-rw-r--r-- root/root ./usr/lib/sysusers.d/kestreld.conf
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/kestreld.conf
-rw-r--r-- root/root ./usr/share/doc/kestreld/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/kestreld/copyright
-rw-r--r-- root/root ./usr/share/man/man5/kestreld.conf.5.gz
-rw-r--r-- root/root ./usr/share/man/man8/kestreld.8.gz
-rwxr-xr-x root/root ./usr/sbin/kestreld
LIST
diff -u "$work/want" "$work/listing" >"$work/diff" || fail "files, modes or owners differ: $(cat "$work/diff")"
odd=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print $6}')
[ -z "$odd" ] || fail "directories not 0755 root/root: $odd"

# The configuration is the one conffile: an upgrade keeps the admin's changes.
[ "$(cat "$tree/DEBIAN/conffiles" 2>/dev/null)" = /etc/kestrel/kestreld.conf ] ||
    fail "conffiles is not exactly /etc/kestrel/kestreld.conf: $(cat "$tree/DEBIAN/conffiles" 2>/dev/null)"

# What systemd reads is the source's, byte for byte.
for pair in systemd/system/kestreld.service:systemd/kestreld.service \
            systemd/system/kestreld.socket:systemd/kestreld.socket \
            sysusers.d/kestreld.conf:systemd/kestreld.sysusers \
            tmpfiles.d/kestreld.conf:systemd/kestreld.tmpfiles; do
    cmp -s "$tree/usr/lib/${pair%%:*}" "$source/kestreld/${pair#*:}" ||
        fail "/usr/lib/${pair%%:*} differs from kestreld/${pair#*:}"
done
cmp -s "$tree/etc/kestrel/kestreld.conf" "$source/kestreld/kestreld.conf" ||
    fail "/etc/kestrel/kestreld.conf differs from kestreld/kestreld.conf"
# The units start the packaged program with the packaged configuration, as
# the user the sysusers.d entry makes, in the folder the tmpfiles.d entry makes.
service=$tree/usr/lib/systemd/system/kestreld.service
grep -qx 'ExecStart=/usr/sbin/kestreld --config /etc/kestrel/kestreld.conf' "$service" ||
    fail "ExecStart is not the packaged program and configuration: $(grep '^ExecStart' "$service")"
grep -qx 'User=kestrel' "$service" || fail "the service does not run as kestrel"
grep -Eq '^u kestrel ' "$tree/usr/lib/sysusers.d/kestreld.conf" || fail "sysusers.d makes no user kestrel"
socket_dir=$(sed -n 's|^ListenStream=\(/.*\)/[^/]*$|\1|p' "$tree/usr/lib/systemd/system/kestreld.socket")
grep -Eq "^d $socket_dir 0750 kestrel kestrel" "$tree/usr/lib/tmpfiles.d/kestreld.conf" ||
    fail "tmpfiles.d does not make the socket's folder ${socket_dir:-(none)} 0750 kestrel:kestrel"

# The maintainer scripts are the source's, run under sh -e, and start nothing:
# the packaged configuration names no reader.
for script in postinst prerm postrm; do
    cmp -s "$tree/DEBIAN/$script" "$source/packaging/debian/kestreld.$script" ||
        fail "$script differs from packaging/debian/kestreld.$script"
    sh -n "$tree/DEBIAN/$script" || fail "$script: sh -n"
    grep -Eq '(enable|start|restart)( |$)' "$tree/DEBIAN/$script" && fail "$script enables or starts a unit"
done
[ ! -e "$tree/DEBIAN/preinst" ] || fail "a preinst"

# Every line of the default configuration is a comment or empty, and every key
# kestreld reads stands in it and in kestreld.conf(5).
conf=$tree/etc/kestrel/kestreld.conf
grep -Evq '^(#.*)?$' "$conf" && fail "the default configuration sets: $(grep -Ev '^(#.*)?$' "$conf")"
keys=$(grep -o 'k == "[a-z_]*"' "$source/kestreld/config.cpp" | sed 's/.*"\(.*\)"/\1/' | sort -u)
[ -n "$keys" ] || fail "no keys found in kestreld/config.cpp"
gzip -dc "$tree/usr/share/man/man5/kestreld.conf.5.gz" >"$work/kestreld.conf.5"
for key in $keys; do
    grep -Eq "^# (${key} = |\[${key}[].])" "$conf" || fail "the default configuration lacks $key"
    grep -Fq -e "\\fB$key\\fR" -e "\\fB[$key" "$work/kestreld.conf.5" || fail "kestreld.conf(5) lacks $key"
done

# kestreld reads the packaged file as TOML with nothing wrong in it but the
# missing reader, and starts nothing.
if [ -n "$kestreld" ]; then
    status=0
    out=$("$kestreld" --config "$conf" --socket "$work/kestreld.sock" --foreground 2>&1) || status=$?
    if [ "$status" != 1 ] || [ "$out" != "kestreld: $conf: no [reader.NAME] table" ]; then
        fail "kestreld on the default configuration: status $status: $out"
    fi
    [ ! -e "$work/kestreld.sock" ] || fail "kestreld made its socket"
fi

[ "$failures" = 0 ] || exit 1
echo "kestreld_deb_test: the kestreld package as expected"
