#!/usr/bin/env bash
# The split Debian packages: names, architecture, Multi-Arch, dependencies,
# where each file lies, control files, and nothing shipped twice or left out.
#   deb_test.sh DEB_DIR BUILD_DIR CMAKE DEB_ARCH TRIPLET "COMPONENTS"
set -euo pipefail
debs=$1 build=$2 cmake=$3 arch=$4 triplet=$5 components=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "deb_test: $*" >&2; failures=$((failures + 1)); }
lib=usr/lib/$triplet
version=1.0.0

# package component Architecture Multi-Arch, then regexes that items of Depends
# must match (_ stands for a space), then after ";" files the package holds.
cat >"$work/table" <<TABLE
libkestrel1 lib $arch same ^libc6_ ;  ./$lib/libkestrel.so.1 ./$lib/libkestrel.so.1.0.0
libkestrel-dev dev $arch same ^libkestrel1_\(=_$version-1\)$ ;  ./$lib/libkestrel.so ./usr/include/kestrel.h ./$lib/pkgconfig/kestrel.pc ./$lib/cmake/kestrel/kestrelConfig.cmake ./$lib/cmake/kestrel/kestrelConfigVersion.cmake ./$lib/cmake/kestrel/kestrelTargets.cmake
kestrel-tools tools $arch no ^libkestrel1_\(>=_$version\)$ ^libc6 ^libstdc\+\+6 ;  ./usr/bin/kestrelctl ./usr/bin/kestrel-sim ./usr/share/man/man1/kestrelctl.1.gz
kestrel-demo demo $arch no ^libkestrel1_\(>=_$version\)$ ^libqt6widgets6 ^libqt6serialport6 ;  ./usr/bin/KM2437T-4469
python3-kestrel python all no ^libkestrel1_\(>=_$version\)$ ^python3$ ;  ./usr/lib/python3/dist-packages/kestrel/__init__.py
kestreld kestreld $arch no ^libc6_ ^libstdc\+\+6 ^libsystemd0 ^libmosquitto1 ;  ./usr/sbin/kestreld ./etc/kestrel/kestreld.conf ./usr/lib/systemd/system/kestreld.service ./usr/lib/systemd/system/kestreld.socket ./usr/lib/sysusers.d/kestreld.conf ./usr/lib/tmpfiles.d/kestreld.conf ./usr/share/man/man8/kestreld.8.gz ./usr/share/man/man5/kestreld.conf.5.gz
TABLE

while read -r package component want_arch want_ma rest; do
    case " $components " in *" $component "*) ;; *) continue ;; esac
    depends_re=${rest%%;*} files=${rest#*;}
    deb=$(ls "$debs/${package}_$version-1_$want_arch.deb" 2>/dev/null) || {
        fail "no $package package for $want_arch"; continue; }
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$package" ] || fail "$package: Package field"
    [ "$(field Version)" = "$version-1" ] || fail "$package: Version $(field Version)"
    [ "$(field Architecture)" = "$want_arch" ] || fail "$package: Architecture $(field Architecture)"
    ma=$(field Multi-Arch)
    [ "$ma" = "$want_ma" ] || fail "$package: Multi-Arch '${ma}', want $want_ma"
    field Depends | tr ',' '\n' | sed 's/^ *//' >"$work/depends"
    for re in $depends_re; do
        re=${re//_/ }
        grep -Eq "$re" "$work/depends" || fail "$package: no dependency matching $re in: $(field Depends)"
    done
    for line in Maintainer Description Section Priority; do
        [ -n "$(field "$line")" ] || fail "$package: no $line"
    done

    dpkg-deb -c "$deb" | awk '{print $6}' | sed 's,/$,,' | sort >"$work/$package.files"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/$package.nondirs"
    for f in $files ./usr/share/doc/$package/copyright ./usr/share/doc/$package/changelog.Debian.gz; do
        grep -qxF "$f" "$work/$package.files" || fail "$package lacks $f"
    done

    dpkg-deb -R "$deb" "$work/$package"
    # ldconfig runs from the trigger, never from a maintainer script; only
    # kestreld has scripts (kestreld_deb_test.sh checks them).
    for script in preinst postinst prerm postrm; do
        [ "$package" = kestreld ] || [ ! -e "$work/$package/DEBIAN/$script" ] ||
            fail "$package has a $script script"
    done
    # Under /usr the loader finds the library: the packaged .pc adds no runpath.
    if [ "$package" = libkestrel-dev ] && grep -q rpath "$work/$package/$lib/pkgconfig/kestrel.pc"; then
        fail "libkestrel-dev: kestrel.pc carries a runpath: $(grep '^Libs' "$work/$package/$lib/pkgconfig/kestrel.pc")"
    fi
    if [ "$package" = libkestrel1 ]; then
        grep -qx "activate-noawait ldconfig" "$work/$package/DEBIAN/triggers" 2>/dev/null ||
            fail "libkestrel1: no ldconfig trigger"
        grep -qx "libkestrel 1 libkestrel1 (>= $version)" "$work/$package/DEBIAN/shlibs" 2>/dev/null ||
            fail "libkestrel1: shlibs"
        # The symbols file lists exactly what the packaged library exports.
        exported=$(nm -D --defined-only "$work/$package/$lib/libkestrel.so.1.0.0" |
            awk '{print $3}' | sed 's/@.*//' | sort)
        listed=$(sed -n 's/^ \([A-Za-z0-9_]*\)@Base .*/\1/p' "$work/$package/DEBIAN/symbols" 2>/dev/null | sort)
        if [ -z "$listed" ] || [ "$exported" != "$listed" ]; then
            fail "libkestrel1: symbols file differs from the exports: $(diff <(echo "$listed") <(echo "$exported") | tr '\n' ' ')"
        fi
    fi
    # Compressed the way Debian wants: -9, no name, no time stamp (so the
    # same bytes on every architecture and every build).
    while IFS= read -r gz; do
        gzip -t "$gz" || fail "$package: ${gz#"$work"} is not valid gzip"
        header=$(od -An -tx1 -N10 "$gz" | tr -d ' \n')
        [ "${header:6:10}" = 0000000000 ] || fail "$package: ${gz#"$work"} has a name or time stamp"
    done < <(find "$work/$package/usr/share" -name '*.gz' -type f)
    while IFS= read -r page; do
        case "$page" in *.gz) ;; *) fail "$package: man page ${page#"$work"} not compressed" ;; esac
    done < <(find "$work/$package/usr/share/man" -type f 2>/dev/null)
    # What Multi-Arch: same packages share across architectures lies outside
    # the multiarch directory: only the header and the documents.
    if [ "$want_ma" = same ]; then
        shared=$(grep -v "^\./$lib" "$work/$package.files" |
            grep -vE '^\.(/usr(/include(/kestrel\.h)?|/share(/doc(/'"$package"'(/.*)?)?)?|/lib)?)?$' || true)
        [ -z "$shared" ] || fail "$package: shared across architectures: $shared"
    fi
    # An Architecture: all package holds nothing tied to one architecture
    # (such as a link into one multiarch directory).
    if [ "$want_arch" = all ]; then
        tied=$(grep -E "/lib/$triplet|\.so(\.[0-9]+)*$" "$work/$package.files" || true)
        [ -z "$tied" ] || fail "$package is Architecture: all but holds $tied"
    fi
done <"$work/table"

# No file in two packages.
dups=$(cat "$work"/*.nondirs | sort | uniq -d)
[ -z "$dups" ] || fail "in more than one package: $dups"

# Every install rule names its component: nothing is left for no package.
mkdir -p "$work/unspecified"
"$cmake" --install "$build" --component Unspecified --prefix "$work/unspecified" >/dev/null
left=$(find "$work/unspecified" ! -type d | sed "s,^$work/unspecified/,," | sort)
[ -z "$left" ] || fail "installed without a component: $left"

[ "$failures" = 0 ] || exit 1
echo "deb_test: all packages as expected"
