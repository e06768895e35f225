# Helpers for the guest's checks. Each check prints one line the host reads:
# "KTEST PASS name" or "KTEST FAIL name: why"; checks and failed count them.
pass() {
    echo "KTEST PASS $1"
    checks=$((checks + 1))
}
fail() {
    echo "KTEST FAIL $1: $2"
    checks=$((checks + 1))
    failed=$((failed + 1))
}
# check NAME WHY 'CONDITION': PASS when the condition (a shell list,
# evaluated here) holds, else FAIL with WHY.
check() {
    if eval "$3"; then pass "$1"; else fail "$1" "$2"; fi
}

# A request the host answers with one line on the console (a rate it sees on
# its side of a line, "ok" after an unplug or replug).
ask() {
    echo "KTEST HOST $*"
    read -r answer </dev/console
    answer=$(echo "$answer" | tr -d '\r')
}

# The frames of a trace, one line: each event, its result and its bytes. The
# library's own (by=library: the probe a fresh handle sends first) are left
# out; the checks are about the calls' frames.
frames() {
    [ -e "$1" ] || return 0
    sed -nE '/ by=library /d; s/.* (tx|rx) .*result=(-?[0-9]+) (".*")$/\1 \2 \3/p' "$1" |
        tr '\n' ' ' | sed 's/ $//'
}

# ms_of FILE EVENT: the t= of the last such event, in whole milliseconds.
ms_of() {
    sed -nE "s/.* $2 t=([0-9]+)\..*/\1/p" "$1" | tail -n 1
}

# got_of FILE: how many bytes the last read brought.
got_of() {
    sed -nE 's/.* rx .* got=([0-9]+) .*/\1/p' "$1" | tail -n 1
}

# run ARGS...: kestrelctl with a fresh trace; leaves rc, out, err.
run() {
    rm -f /tmp/trace
    kestrelctl --trace /tmp/trace "$@" </dev/null >/tmp/out 2>/tmp/err
    rc=$?
    out=$(cat /tmp/out)
    err=$(cat /tmp/err)
}

# wait_for SECONDS CONDITION...: poll every 50 ms.
wait_for() {
    tries=$(($1 * 20))
    shift
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        usleep 50000
        tries=$((tries - 1))
    done
    return 1
}

# The tty of a device by its sysfs property: usb_tty SERIAL, pci_tty.
usb_tty() {
    for t in /sys/class/tty/ttyUSB*; do
        [ -e "$t" ] || continue
        [ "$(cat "$t/device/../../serial" 2>/dev/null)" = "$1" ] && basename "$t" && return 0
    done
    return 1
}
pci_tty() {
    for t in /sys/class/tty/ttyS*; do
        case $(readlink -f "$t/device/subsystem") in */pci) basename "$t" && return 0 ;; esac
    done
    return 1
}
