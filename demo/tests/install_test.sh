#!/usr/bin/env bash
# The demo's install component holds the program, its man page, the .desktop
# file and the icon, and nothing else; the .desktop file and the man page are
# checked with Debian's own tools where they are present.
#   install_test.sh BUILD_DIR CMAKE VERSION
set -euo pipefail
build=$1 cmake=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "demo install_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --component demo --prefix "$work/p" >/dev/null
# The package's own documents (copyright, changelog) come with every component.
(cd "$work/p" && find . -type f -o -type l | grep -v '^\./share/doc/kestrel-demo/' | sort) >"$work/files"
man=./share/man/man1/KM2437T-4469.1
grep -qx "$man.gz" "$work/files" && man=$man.gz
printf '%s\n' ./bin/KM2437T-4469 ./share/applications/KM2437T-4469.desktop \
    ./share/icons/hicolor/scalable/apps/KM2437T-4469.svg "$man" | sort >"$work/want"
diff -u "$work/want" "$work/files" >&2 || fail "the demo component holds other files"

desktop=$work/p/share/applications/KM2437T-4469.desktop
grep -qx 'Exec=KM2437T-4469' "$desktop" || fail "Exec is not the program"
grep -qx 'Icon=KM2437T-4469' "$desktop" || fail "Icon is not the installed icon's name"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
fi
if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$work/p/$man" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page: $warnings"
fi
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$work/p/bin/KM2437T-4469" --version) ||
    fail "the installed program does not run"
[ "$out" = "KM2437T-4469 $version" ] || fail "--version printed $out"
echo "demo install_test: 1 passed, 0 failed"
