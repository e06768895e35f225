#!/usr/bin/env bash
# kestrelctl on the kernel's own serial drivers: Debian kernels under
# qemu-system (x86-64: 8250 on ISA and PCI, ftdi_sio on xHCI; arm64: the
# PL011), each UART wired to a virtual reader on a host pty. The checks run
# inside the guest (kernel/guest/) and print one line each on the console;
# this script answers their requests (the rate the host side sees, an unplug
# or replug through the monitor), reports every check by name, and fails when
# one fails or a guest does not finish in time.
#
#   kernel/run-kernel-tests.sh [x86_64|arm64]...   (default: both)
#
# Downloads and builds stay in build-kernel/ (reused on the next run). The
# native tree is build/ (KESTREL_BUILD overrides), the arm64 one build-arm64/
# (KESTREL_ARM_BUILD).
# KESTREL_KERNEL_TIMEOUT: seconds a guest may take (default 120).
# KESTREL_KERNEL_SUITE: another check file of kernel/guest/ to run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
native=${KESTREL_BUILD:-$root/build}
arm_tree=${KESTREL_ARM_BUILD:-$root/build-arm64}
cache=$root/build-kernel
limit=${KESTREL_KERNEL_TIMEOUT:-120}

# Its Debian packages are ./run's list "kernel", installed as every list is.
install_missing() {
    "$root/run" packages kernel
}

# Once per run, when apt's lists may be stale or missing.
updated=0
update_lists() {
    [ "$updated" = 0 ] || return 0
    updated=1
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
}

# unpack ARCH PACKAGE: the package's files under build-kernel/ARCH (nothing
# is installed); downloaded once.
unpack() {
    local arch=$1 package=$2 deb
    mkdir -p "$cache/debs" "$cache/$arch"
    deb=$(find "$cache/debs" -name "${package}_*_$arch.deb" | head -n 1)
    if [ -z "$deb" ]; then
        if ! (cd "$cache/debs" && apt-get download -q "$package:$arch" >/dev/null 2>&1); then
            update_lists
            (cd "$cache/debs" && apt-get download -q "$package:$arch" >/dev/null) ||
                { echo "kernel: apt-get download $package:$arch failed" >&2; return 1; }
        fi
        deb=$(find "$cache/debs" -name "${package}_*_$arch.deb" | head -n 1)
    fi
    [ -e "$cache/$arch/.$package" ] && return 0
    dpkg-deb -x "$deb" "$cache/$arch"
    touch "$cache/$arch/.$package"
}

# The kernel package linux-image-ARCH stands for right now (its version).
kernel_package() {
    apt-cache depends "linux-image-$1:$1" 2>/dev/null |
        sed -n "s/.*Depends: \(linux-image-[0-9][^:]*\).*/\1/p" | head -n 1
}

fetch_kernel() {
    local arch=$1 package
    package=$(find "$cache/$arch" -maxdepth 1 -name '.linux-image-*' 2>/dev/null | head -n 1)
    package=${package##*/.}
    [ -n "$package" ] || package=$(kernel_package "$arch")
    [ -n "$package" ] || { update_lists && package=$(kernel_package "$arch"); }
    [ -n "$package" ] || { echo "kernel: no linux-image-$arch in apt's lists" >&2; return 1; }
    unpack "$arch" "$package"
}

# The reference the guests compare with: the dumps of a fresh reader on a host pty.
reference() {
    local out=$1 sim=$tmp/reference ctl=$native/tools/kestrelctl
    mkdir -p "$out"
    start_reader reference
    KESTREL_COM1=$sim "$ctl" rf on
    KESTREL_COM1=$sim "$ctl" --trace "$out/h4150-dump.trace" h4150 dump >"$out/h4150-dump"
    KESTREL_COM1=$sim "$ctl" --trace "$out/eeprom-dump.trace" eeprom dump >"$out/eeprom-dump"
    KESTREL_COM1=$sim "$ctl" h4150 dump -o "$out/h4150-dump.bin"
}

# start_reader NAME [kestrel-sim options]: a virtual reader at $tmp/NAME.
start_reader() {
    local name=$1
    shift
    "$native/sim/kestrel-sim" --link "$tmp/$name" --log "$tmp/$name.log" "$@" \
        </dev/null >/dev/null &
    pids+=($!)

    for _ in $(seq 100); do
        [ -e "$tmp/$name" ] && return 0
        sleep 0.05
    done
    echo "kernel: the virtual reader $name did not start" >&2
    return 1
}

# copy_with_libraries ROOT LIST: every path in the loader's LIST, at the same
# place inside ROOT.
copy_with_libraries() {
    local dest=$1 list=$2 lib
    while read -r lib; do
        [ -e "$lib" ] || continue
        mkdir -p "$dest$(dirname "$lib")"
        cp -L "$lib" "$dest$lib"
    done < <(printf '%s\n' "$list" | grep -o '/[^ ]*' | sort -u)
}

# initramfs ARCH SUITE: build-kernel/ARCH.cpio.gz with busybox, kestrelctl,
# its libraries, the checks, the modules (x86-64) and the reference dumps.
initramfs() {
    local arch=$1 suite=$2 dir=$cache/initramfs-$1 tree list kver m
    rm -rf "$dir"
    mkdir -p "$dir"/{bin,dev,etc,proc,sys,tmp,checks,modules}
    if [ "$arch" = amd64 ]; then
        tree=$native
        cp /bin/busybox "$dir/bin/busybox"
        list=$(ldd "$tree/tools/kestrelctl")
        copy_with_libraries "$dir" "$(printf '%s\n' "$list" | grep -v libkestrel)"
        kver=$(ls "$cache/amd64/lib/modules")
        for m in kernel/drivers/usb/common/usb-common.ko kernel/drivers/usb/core/usbcore.ko \
            kernel/drivers/usb/host/xhci-hcd.ko kernel/drivers/usb/host/xhci-pci.ko \
            kernel/drivers/usb/serial/usbserial.ko kernel/drivers/usb/serial/ftdi_sio.ko; do
            cp "$cache/amd64/lib/modules/$kver/$m" "$dir/modules/"
            basename "$m" >>"$dir/modules/order"
        done
    else
        tree=$arm_tree
        cp "$cache/arm64/bin/busybox" "$dir/bin/busybox"
        list=$(qemu-aarch64 /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 \
            --library-path "$tree/library:/usr/aarch64-linux-gnu/lib" --list "$tree/tools/kestrelctl")
        # Inside the guest every library sits in the usual multiarch place.
        mkdir -p "$dir/lib/aarch64-linux-gnu"
        while read -r lib; do
            cp -L "$lib" "$dir/lib/aarch64-linux-gnu/"
        done < <(printf '%s\n' "$list" | grep -o '/[^ ]*' | grep -v 'ld-linux\|libkestrel' | sort -u)
        cp -L /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 "$dir/lib/"
    fi
    cp "$tree/tools/kestrelctl" "$dir/bin/"
    # The library from the tree, found without the tree's RUNPATH.
    cp -L "$tree/library/libkestrel.so.1" "$dir/lib/"
    cp "$here/guest/init" "$dir/init"
    cp "$here/guest/"*.sh "$here/guest/"*.txt "$dir/checks/"
    echo "$suite" >"$dir/checks/suite"
    cp -r "$tmp/expected" "$dir/expected"
    printf 'root:x:0:0:root:/tmp:/bin/sh\ntester:x:1000:1000:tester:/tmp:/bin/sh\n' >"$dir/etc/passwd"
    printf 'root:x:0:\ntester:x:1000:\n' >"$dir/etc/group"
    (cd "$dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$cache/$arch.cpio.gz"
}

# monitor COMMAND: one command to the guest's QEMU monitor; prints its answer.
monitor() {
    python3 - "$tmp/monitor.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect(sys.argv[1])
def prompt():
    data = b""
    while not data.endswith(b"(qemu) "):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")
prompt()
s.sendall(sys.argv[2].encode() + b"\n")
print(prompt().replace("(qemu) ", "").strip())
PY
}

# answer REQUEST...: what the host says to a guest's request: one line.
answer() {
    case $1 in
        rate) stty -F "$tmp/$2" speed 2>&1 ;;
        received) { grep '^>>' "$tmp/$2.log" | tail -n 1; echo; } | head -n 1 ;; # its last frame
        unplug) monitor "device_del $2" >/dev/null && echo ok || echo "device_del failed" ;;
        replug) monitor "device_add ${usb_devices[$2]:-}" >/dev/null && echo ok || echo "device_add failed" ;;
        *) echo "unknown request $1" ;;
    esac
}

# boot NAME QEMU-ARGS...: runs the guest, answers its requests, reports its checks.
boot() {
    local name=$1 line passed=0 failed=0 done_line="" start=$SECONDS first="" status=0
    shift
    local log=$cache/$name-console.log
    rm -f "$tmp/in" "$tmp/out"
    mkfifo "$tmp/in" "$tmp/out"
    exec 3<>"$tmp/in"
    timeout -k 5 "$limit" "$@" -no-reboot -nodefaults -no-user-config -display none -m 512 \
        -monitor "unix:$tmp/monitor.sock,server=on,wait=off" <"$tmp/in" >"$tmp/out" 2>&1 &
    local qemu=$!
    pids+=("$qemu")
    exec 4<"$tmp/out"
    : >"$log"
    while IFS= read -r line <&4; do
        line=${line%$'\r'}
        printf '%4d %s\n' "$((SECONDS - start))" "$line" >>"$log"
        case $line in
            "KTEST PASS "*)
                [ -n "$first" ] || first=$((SECONDS - start))
                echo "PASS $name ${line#KTEST PASS }"
                passed=$((passed + 1))
                ;;
            "KTEST FAIL "*)
                [ -n "$first" ] || first=$((SECONDS - start))
                echo "FAIL $name ${line#KTEST FAIL }"
                failed=$((failed + 1))
                ;;
            "KTEST HOST "*)
                # shellcheck disable=SC2086
                answer ${line#KTEST HOST } >&3
                ;;
            "KTEST DONE "*) done_line=$line ;;
        esac
    done
    exec 3>&- 4<&-
    wait "$qemu" || status=$?
    echo "kernel: $name: $passed passed, $failed failed; first check after ${first:-?} s, all in $((SECONDS - start)) s (console: $log)"
    if [ -z "$done_line" ]; then
        echo "FAIL $name: the guest did not finish (qemu exit $status; timeout ${limit} s)"
        return 1
    fi
    # A line the kernel's own messages broke is not lost unnoticed.
    if [ "$done_line" != "KTEST DONE failed=$failed checks=$((passed + failed))" ]; then
        echo "FAIL $name: the guest counted '${done_line#KTEST DONE }', the host read $passed passed, $failed failed"
        return 1
    fi
    [ "$failed" = 0 ]
}

# The guests run where a failure does not stop the script (set -e is off
# inside "||"): each step that can fail returns.
run_x86_64() {
    fetch_kernel amd64 || return 1
    local kver
    kver=$(ls "$cache/amd64/lib/modules")
    start_reader normal || return 1
    start_reader slow --fault "on=2 delay=400;on=3 cut=6" || return 1
    start_reader silent --fault silent || return 1
    start_reader usb || return 1
    start_reader usbslow --fault delay=150 || return 1
    initramfs amd64 "${KESTREL_KERNEL_SUITE:-x86_64.sh}" || return 1
    usb_devices[usb1]="usb-serial,id=usb1,chardev=usb,bus=xhci.0,port=1,serial=KT0001"
    usb_devices[usb2]="usb-serial,id=usb2,chardev=usbslow,bus=xhci.0,port=2,serial=KT0002"
    boot x86_64 qemu-system-x86_64 -accel tcg \
        -kernel "$cache/amd64/boot/vmlinuz-$kver" -initrd "$cache/amd64.cpio.gz" \
        -append "console=ttyS0,115200 quiet panic=-1 8250.nr_uarts=5" \
        -chardev stdio,id=con,signal=off -serial chardev:con \
        -chardev "serial,id=normal,path=$tmp/normal" -device isa-serial,chardev=normal,index=1 \
        -chardev "serial,id=slow,path=$tmp/slow" -device isa-serial,chardev=slow,index=2 \
        -chardev "serial,id=silent,path=$tmp/silent" -device pci-serial,chardev=silent \
        -chardev "serial,id=usb,path=$tmp/usb" -chardev "serial,id=usbslow,path=$tmp/usbslow" \
        -device qemu-xhci,id=xhci -device "${usb_devices[usb1]}" -device "${usb_devices[usb2]}"
}

run_arm64() {
    fetch_kernel arm64 || return 1
    unpack arm64 busybox-static || return 1
    # The tree ./run arm makes; brought up to date here (kestrelctl and the library only).
    if [ ! -e "$arm_tree/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$arm_tree" -DCMAKE_BUILD_TYPE=Release \
            -DKESTREL_WERROR="${KESTREL_WERROR:-OFF}" \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" >/dev/null
    fi
    cmake --build "$arm_tree" -j 8 --target kestrelctl >"$cache/arm64-build.log" 2>&1 ||
        { tail -n 30 "$cache/arm64-build.log" >&2; return 1; }
    local kver
    kver=$(ls "$cache/arm64/lib/modules")
    # The board has one PL011 and a reader cannot be swapped behind it: the
    # silence check is the guest's first frame.
    start_reader pl011 --fault "on=1 silent" || return 1
    initramfs arm64 "${KESTREL_KERNEL_SUITE:-arm64.sh}" || return 1
    boot arm64 qemu-system-aarch64 -M virt -cpu cortex-a57 \
        -kernel "$cache/arm64/boot/vmlinuz-$kver" -initrd "$cache/arm64.cpio.gz" \
        -append "console=ttyS0 quiet panic=-1" \
        -chardev "serial,id=pl011,path=$tmp/pl011" -serial chardev:pl011 \
        -chardev stdio,id=con,signal=off -device pci-serial,chardev=con
}

install_missing
[ -x "$native/tools/kestrelctl" ] && [ -x "$native/sim/kestrel-sim" ] ||
    { echo "kernel: no native build in $native (./run build)" >&2; exit 1; }
mkdir -p "$cache"
guests=("$@")
[ ${#guests[@]} -gt 0 ] || guests=(x86_64 arm64)
status=0
for guest in "${guests[@]}"; do
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-kernel.XXXXXX")
    pids=()
    declare -A usb_devices=()
    trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$tmp"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    reference "$tmp/expected" || { echo "FAIL $guest: no reference dumps from a host pty"; exit 1; }
    case $guest in
        x86_64) run_x86_64 || status=1 ;;
        arm64) run_arm64 || status=1 ;;
        *) echo "kernel: unknown guest $guest (x86_64, arm64)" >&2; exit 2 ;;
    esac
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    rm -rf "$tmp"
    trap - EXIT
done
exit "$status"
