#!/usr/bin/env bash
# lintian finds no error and no warning in any of the packages.
#   lintian_test.sh DEB_DIR
set -euo pipefail
debs=$1
if ! command -v lintian >/dev/null; then
    echo "lintian_test: skipped: lintian is not installed (apt-get install lintian)"
    exit 77
fi
shopt -s nullglob
files=("$debs"/*.deb)
[ ${#files[@]} -gt 0 ] || { echo "lintian_test: no packages in $debs" >&2; exit 1; }
status=0
out=$(lintian --no-cfg --fail-on error,warning "${files[@]}" 2>&1) || status=$?
printf '%s\n' "$out"
if [ "$status" != 0 ] || printf '%s\n' "$out" | grep -Eq '^[EW]: '; then
    echo "lintian_test: lintian reports errors or warnings" >&2
    exit 1
fi
echo "lintian_test: ${#files[@]} packages clean of errors and warnings"
