#!/bin/sh
# The shared library exports exactly the public functions, needs only libc,
# allocates nothing and keeps no state of its own but the table of open port
# handles.
# usage: check_library.sh LIBRARY EXPECTED-NAMES-FILE [MACHINE]
# MACHINE is readelf's name of the target ("AArch64", "ARM": then also the
# hard-float ABI); left out, the machine is not checked.
set -eu
lib=$1
expected=$2
machine=${3:-}
if [ -n "$machine" ]; then
    header=$(readelf -h "$lib")
    got=$(printf '%s\n' "$header" | sed -n 's/^ *Machine: *//p')
    if [ "$got" != "$machine" ]; then
        echo "built for '$got', not $machine"
        exit 1
    fi
    if [ "$machine" = ARM ] && ! printf '%s\n' "$header" | grep -q '^ *Flags:.*hard-float ABI'; then
        echo "not built for the hard-float ABI:"
        printf '%s\n' "$header" | grep '^ *Flags:'
        exit 1
    fi
fi
actual=$(nm -D --defined-only "$lib" | awk '$3 !~ /^\$/ {print $3}' | sed 's/@.*//' | sort)
want=$(sort "$expected")
if [ "$actual" != "$want" ]; then
    echo "exports differ from $expected:"
    printf '%s\n' "$actual" > /tmp/kestrel-exports.$$
    printf '%s\n' "$want" | diff - /tmp/kestrel-exports.$$ || true
    rm -f /tmp/kestrel-exports.$$
    exit 1
fi
# Every export is a function: no data, no weak or indirect symbol.
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" {print $2, $3}')
if [ -n "$others" ]; then
    echo "exports that are not plain functions: $others"
    exit 1
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "libc.so.6" ]; then
    echo "needs more than libc.so.6: $needed"
    exit 1
fi
# Allocates nothing: no heap function is imported.
heap=$(nm -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' |
    grep -E '^(malloc|calloc|realloc|reallocarray|free|posix_memalign|aligned_alloc|memalign|valloc|strdup|strndup|mmap|sbrk|_Zn[wa].*|_Zd[la].*)$' || true)
if [ -n "$heap" ]; then
    echo "imports heap functions: $heap"
    exit 1
fi
# Keeps no state: no writable object of its own but the handle table (and the
# trace's count of dropped lines), only
# what the C runtime's start files bring (skipped when the library is
# stripped). ARM mapping symbols ($a, $d, $t, $x...) mark code and data, they
# are not objects; __aarch64_have_lse_atomics is libgcc's own flag for the
# atomic helpers that the table's atomics use on aarch64.
if nm "$lib" >/dev/null 2>&1; then
    objects=$(nm "$lib" | awk '$2 ~ /^[bBdD]$/ && $3 !~ /^\$/ {print $3}')
    state=$(printf '%s\n' "$objects" |
        grep -vE '^(|_DYNAMIC|_GLOBAL_OFFSET_TABLE_|__TMC_END__|__dso_handle|completed\.[0-9]+|__do_global_dtors_aux_fini_array_entry|__frame_dummy_init_array_entry|__aarch64_have_lse_atomics|kestrel_port_handles|kestrel_trace_dropped)$' || true)
    if [ -n "$state" ]; then
        echo "holds writable state: $state"
        exit 1
    fi
    if ! printf '%s\n' "$objects" | grep -qx kestrel_port_handles; then
        echo "no handle table (kestrel_port_handles) in the library"
        exit 1
    fi
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libkestrel.so.1" ]; then
    echo "SONAME is '$soname', not libkestrel.so.1"
    exit 1
fi
echo "${machine:+$machine, }exports, dependencies, SONAME, no heap and no state but the handle table as expected"
