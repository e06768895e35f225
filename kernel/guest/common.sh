# Checks both guests run on their own UARTs.

# same_dump LABEL KIND ARGS...: a whole dump equals the host pty's, byte for
# byte and frame for frame.
same_dump() {
    label=$1 kind=$2
    shift 2
    run "$@" "$kind" dump
    check "$label $kind dump as on a host pty" "exit $rc, $(echo "$out" | head -n 1)" \
        '[ "$rc" = 0 ] && [ "$out" = "$(cat "/expected/$kind-dump")" ]'
    check "$label $kind dump frames as on a host pty" "$(frames /tmp/trace | cut -c1-200)" \
        '[ "$(frames /tmp/trace)" = "$(frames "/expected/$kind-dump.trace")" ]'
}

# commands LABEL PORT ARGS...: every row of commands.txt on the port: its exit
# status, its output and its frames.
commands() {
    label=$1 port=$2
    shift 2
    while IFS='|' read -r cmd want_rc want_out want_frames; do
        case $cmd in '#'* | '') continue ;; esac
        want_out=$(echo "$want_out" | sed "s/@PORT@/$port/")
        # shellcheck disable=SC2086
        run "$@" $cmd
        got=$(frames /tmp/trace)
        if [ "$rc" != "$want_rc" ]; then
            fail "$label $cmd" "exit $rc, not $want_rc: $err"
        elif [ "$out" != "$want_out" ]; then
            fail "$label $cmd" "printed '$out', not '$want_out'"
        elif [ "$got" != "$want_frames" ]; then
            fail "$label $cmd" "frames $got, not $want_frames"
        else
            pass "$label $cmd"
        fi
    done </checks/commands.txt
}

# rate LABEL READER RATE SEEN ARGS...: the port opens at RATE and the host side
# of the line (the pty of reader READER) shows SEEN. READER a /dev path: the
# host cannot see this line's rate; the guest's tty shows it after the close
# (busybox stty only shows standard rates). READER "-": the open alone (the
# library reads the rate back itself).
rate() {
    label=$1 reader=$2 baud=$3 host=$4
    shift 4
    run "$@" --baud "$baud" status
    if [ "$rc" != 0 ] || [ "$out" != OK ]; then
        fail "$label at $baud baud" "exit $rc: $err"
        return
    fi
    case $reader in
        -)
            pass "$label at $baud baud"
            return
            ;;
        /dev/*) answer=$(stty -F "$reader" speed 2>&1) ;; # the guest's own side
        *) ask rate "$reader" ;;
    esac
    check "$label at $baud baud" "the host side is at $answer, not $host" '[ "$answer" = "$host" ]'
}

# refused_rate LABEL BAUD ARGS...: the open fails (exit 3) with the rate as the
# reason, and the port opens at 9600 afterwards.
refused_rate() {
    label=$1 baud=$2
    shift 2
    run "$@" --baud "$baud" status
    check "$label refuses $baud baud" "exit $rc: $err" \
        '[ "$rc" = 3 ] && echo "$err" | grep -qE "(does not support|may not take) $baud baud"'
    run "$@" --baud 9600 status
    check "$label opens at 9600 after $baud" "exit $rc: $err" '[ "$rc" = 0 ]'
}

# exclusive LABEL DEVICE PORT: while a watch holds the port, root and a user
# without root are refused; after the holder is killed both get it.
exclusive() {
    label=$1 device=$2 port=$3
    chmod 666 "$device"
    : >/tmp/holder # emptied here: the background job's own redirection may come late
    kestrelctl --port "$port" --device "$device" h4100 watch </dev/null >/tmp/holder 2>&1 &
    holder=$!
    if ! wait_for 10 grep -q arrived /tmp/holder; then
        fail "$label exclusive holder" "the watch did not start: $(cat /tmp/holder)"
        kill -9 "$holder"
        wait "$holder"
        return
    fi
    run --port "$port" --device "$device" status
    check "$label busy for root" "exit $rc: $err" \
        '[ "$rc" = 3 ] && echo "$err" | grep -q "another program has the port open"'
    su tester -c "kestrelctl --port $port --device $device status" </dev/null >/tmp/out 2>/tmp/err
    rc=$? err=$(cat /tmp/err)
    check "$label busy for a user" "exit $rc: $err" \
        '[ "$rc" = 3 ] && echo "$err" | grep -q "another program has the port open"'
    kill -9 "$holder"
    wait "$holder"
    run --port "$port" --device "$device" status
    check "$label free for root after the holder was killed" "exit $rc: $err" '[ "$rc" = 0 ]'
    su tester -c "kestrelctl --port $port --device $device status" </dev/null >/tmp/out 2>/tmp/err
    rc=$? err=$(cat /tmp/err)
    check "$label free for a user after the holder was killed" "exit $rc: $err" '[ "$rc" = 0 ]'
}

# silence LABEL READER ARGS...: no reply gives result 1 after about 1000 ms;
# the frame reached the reader (after the probe of the fresh handle, which the
# reader answers: it is silent to the call alone).
silence() {
    label=$1 reader=$2
    shift 2
    run "$@" h4100 read
    ms=$(ms_of /tmp/trace rx)
    check "$label no reply" "exit $rc, $(got_of /tmp/trace) bytes after ${ms:-?} ms" \
        '[ "$rc" = 1 ] && [ "$(got_of /tmp/trace)" = 0 ] &&
        [ "${ms:-0}" -ge 990 ] && [ "$ms" -lt 3000 ]'
    check "$label no reply frame" "$(frames /tmp/trace)" \
        '[ "$(frames /tmp/trace | cut -d" " -f1-3)" = "tx 0 \"~0028002A\\r\"" ]'
    ask received "$reader"
    check "$label no reply: the reader got the frame" "it got: $answer" \
        '[ "$answer" = ">> ~0028002A<0D>" ]'
}

# json_has LABEL TEXT: the ports listing holds TEXT.
json_has() {
    want=$2
    check "ports $1" "not in the listing: $want" 'grep -qF "$want" /tmp/ports'
}

# watch_one LABEL COMMAND DATA POLL ARGS...: the watch switches the field on,
# polls with the frames POLL, reports DATA arriving, and ends with 0 on SIGTERM.
watch_one() {
    label=$1 cmd=$2 data=$3 poll=$4
    shift 4
    rm -f /tmp/trace
    : >/tmp/watch
    # shellcheck disable=SC2086
    kestrelctl --trace /tmp/trace "$@" $cmd --interval 100 </dev/null >/tmp/watch 2>&1 &
    watcher=$!
    wait_for 10 grep -q arrived /tmp/watch
    kill -TERM "$watcher"
    wait "$watcher"
    rc=$?
    first=$(frames /tmp/trace | cut -d' ' -f1-12)
    want="tx 0 \"~00250027\\r\" rx 0 \"~00000020\\r\" $poll"
    check "$label $cmd" "exit $rc, $(head -n 1 /tmp/watch), frames $first" \
        '[ "$rc" = 0 ] && grep -qE "^[0-9T:.-]+Z arrived $data\$" /tmp/watch && [ "$first" = "$want" ]'
}

# watches LABEL ARGS...: both watch commands.
watches() {
    label=$1
    shift
    watch_one "$label" "h4100 watch" 12345678 'tx 0 "~0028002A\r" rx 0 "~00000812345678CC\r"' "$@"
    watch_one "$label" "em4469 watch 4" 446904F4 'tx 0 "~003202048B\r" rx 0 "~000008446904F4DD\r"' "$@"
}
