# The x86-64 guest: the 8250 driver on ISA (ttyS1: a reader; ttyS2: one that
# answers its second frame 400 ms late and cuts its third reply short) and on
# PCI (a silent reader), ftdi_sio on two FT232 adapters (serial KT0001: a
# reader; KT0002: a reader that answers every frame 150 ms late). The host
# unplugs and replugs the adapters (usb1, usb2) when asked.
# shellcheck source=common.sh
. /checks/common.sh

wait_for 20 usb_tty KT0001 && wait_for 20 usb_tty KT0002
check "usb adapters enumerated" "$(echo /sys/class/tty/ttyUSB*)" 'usb_tty KT0001 && usb_tty KT0002'
usb1=/dev/$(usb_tty KT0001)
usb2=/dev/$(usb_tty KT0002)
pci=/dev/$(pci_tty)
# COM2 is ttyS1 and COM3 ttyS2 by default; the adapters get COM6 and COM7.
export KESTREL_COM6=$usb1 KESTREL_COM7=$usb2

# Function: the dumps first (the table below writes to the tags).
for p in "ttyS1 2" "ttyUSB0 6"; do
    set -- $p
    run --port "$2" rf on
    same_dump "$1" h4150 --port "$2"
    same_dump "$1" eeprom --port "$2"
    commands "$1" "$2" --port "$2"
    watches "$1" --port "$2"
done

# Faults on the real UART.
silence "ttyS4 (pci)" silent --device "$pci"
run --port 3 rf on
run --port 3 h4100 read
ms=$(ms_of /tmp/trace rx)
check "ttyS2 slow reply" "exit $rc, '$out' after ${ms:-?} ms" \
    '[ "$rc" = 0 ] && [ "$out" = 12345678 ] && [ "${ms:-0}" -ge 395 ] && [ "$ms" -lt 1000 ]'
run --port 3 h4100 read
check "ttyS2 reply cut short" "exit $rc, $(frames /tmp/trace)" \
    '[ "$rc" = 1 ] && [ "$(got_of /tmp/trace)" = 6 ] && grep -q "rx .* \"~00000\"$" /tmp/trace'

# Rates: what the driver does reaches the host side of the line.
# QEMU gives the host pty the first standard rate that is at least 1/1.1 of
# the guest's: 23040 (115200/5) shows as 38400, 12345 as 19200, 250000 as 230400.
for r in "9600 9600" "115200 115200" "23040 38400"; do
    set -- $r
    rate ttyS1 normal "$1" "$2" --port 2
done
refused_rate ttyS1 250000 --port 2
ask rate normal
check "ttyS1 at 9600 on the host side after 250000" "the host side is at $answer" '[ "$answer" = 9600 ]'
for r in "9600 9600" "115200 115200" "12345 19200" "250000 230400"; do
    set -- $r
    rate ttyUSB0 usb "$1" "$2" --port 6
done

exclusive ttyS1 /dev/ttyS1 2
exclusive ttyUSB0 "$usb1" 6

# The port listing on the real /sys.
kestrelctl ports --json >/tmp/ports 2>&1
cat /tmp/ports
json_has "console ttyS0" '{"name":"ttyS0","device":"/dev/ttyS0","by_id":[],"aliases":[],"driver":"serial","bus":"pnp","usb":null,"latency_timer_ms":null,"com":["COM1"],"console":true}'
json_has "ttyS1 serial on pnp" '{"name":"ttyS1","device":"/dev/ttyS1","by_id":[],"aliases":[],"driver":"serial","bus":"pnp","usb":null,"latency_timer_ms":null,"com":["COM2"],"console":false}'
json_has "ttyS4 serial on pci" '{"name":"ttyS4","device":"/dev/ttyS4","by_id":[],"aliases":[],"driver":"serial","bus":"pci","usb":null,"latency_timer_ms":null,"com":["COM5"],"console":false}'
json_has "ttyUSB0 ftdi_sio with its identity" '{"name":"ttyUSB0","device":"/dev/ttyUSB0","by_id":[],"aliases":[],"driver":"ftdi_sio","bus":"usb","usb":{"vendor_id":"0403","product_id":"6001","manufacturer":"QEMU","product":"QEMU USB SERIAL","serial":"KT0001"},"latency_timer_ms":0,"com":["COM6"],"console":false}'
json_has "ttyUSB1 serial KT0002 on COM7" '"serial":"KT0002"'
json_has "com mapping" '"com_ports":{"COM1":"/dev/ttyS0","COM2":"/dev/ttyS1","COM3":"/dev/ttyS2","COM4":"/dev/ttyS3","COM5":"/dev/ttyS4","COM6":"/dev/ttyUSB0","COM7":"/dev/ttyUSB1","COM8":"/dev/ttyS7"}'
names=$(sed 's/"name":"/\n/g' /tmp/ports | tail -n +2 | sed -n 's/^\([^"]*\)".*/\1/p' | tr '\n' ' ')
check "ports lists the ttys with a UART behind them" "lists $names" \
    '[ "$names" = "ttyS0 ttyS1 ttyS2 ttyS4 ttyUSB0 ttyUSB1 " ]'
check "ports leaves out the placeholder ttyS3" "ttyS3 has type $(cat /sys/class/tty/ttyS3/type)" \
    '[ "$(cat /sys/class/tty/ttyS3/type)" = 0 ] && ! grep -q "\"name\":\"ttyS3\"" /tmp/ports'

# Unplug and replug (the host's device_del and device_add). gone SERIAL: its
# tty has left /sys; replug ID SERIAL: waits until it is back.
gone() { ! usb_tty "$1" >/dev/null; }
replug() {
    ask replug "$1"
    wait_for 20 usb_tty "$2" >/dev/null || fail "$1 replugged" "no tty with serial $2 after device_add"
}
running() { kill -0 "$1" 2>/dev/null; }
stopped() { ! running "$1"; }
# seen PID TEXT: the watch printed TEXT, or ended.
seen() { grep -q "$2" /tmp/watch 2>/dev/null || stopped "$1"; }
# finish PID SECONDS: its exit status, killing it when it does not end in time.
finish() {
    wait_for "$2" stopped "$1" || kill -TERM "$1"
    wait "$1"
}

: >/tmp/watch
kestrelctl --port 6 h4100 watch --interval 100 </dev/null >/tmp/watch 2>/tmp/watch.err &
watch=$!
wait_for 10 seen "$watch" arrived
ask unplug usb1
wait_for 10 gone KT0001
finish "$watch" 5
rc=$?
check "watch ends when the adapter is unplugged" "exit $rc: $(cat /tmp/watch /tmp/watch.err | tr '\n' ' ')" \
    '[ "$rc" = 3 ] && grep -qi "hung up\|went away" /tmp/watch.err && grep -q "$usb1" /tmp/watch.err'
replug usb1 KT0001

: >/tmp/watch
kestrelctl --port 6 h4100 watch --reconnect --interval 100 </dev/null >/tmp/watch 2>/tmp/watch.err &
watch=$!
wait_for 10 seen "$watch" arrived
ask unplug usb1
wait_for 10 gone KT0001
wait_for 5 seen "$watch" " lost"
check "watch --reconnect reports the reader lost" "$(cat /tmp/watch /tmp/watch.err | tr '\n' ' ')" \
    'grep -q " lost" /tmp/watch'
replug usb1 KT0001
wait_for 10 seen "$watch" " back"
check "watch --reconnect reports the reader back" "$(cat /tmp/watch /tmp/watch.err | tr '\n' ' ')" \
    'grep -q " back" /tmp/watch'
kill -TERM "$watch" 2>/dev/null
finish "$watch" 5
rc=$?
check "watch --reconnect ends with 0 on SIGTERM" "exit $rc" '[ "$rc" = 0 ]'

run --port 7 rf on
rm -f /tmp/dump.trace
# -o -: the raw bytes on stdout, also those read before a failure (a FILE is
# only written when the whole dump succeeds).
kestrelctl --port 7 --trace /tmp/dump.trace h4150 dump -o - </dev/null >/tmp/dump 2>/tmp/dump.err &
dump=$!
rx_count() { [ "$(cat /tmp/dump.trace 2>/dev/null | grep -c ' rx ')" -ge "$1" ]; }
wait_for 10 rx_count 4
ask unplug usb2
finish "$dump" 5
rc=$?
size=$(wc -c </tmp/dump)
check "dump ends when the adapter is unplugged" "exit $rc: $(cat /tmp/dump.err)" '[ "$rc" = 1 ]'
head -c "$size" /expected/h4150-dump.bin >/tmp/dump.want
check "dump keeps the bytes read before the unplug" "$size bytes: $(hexdump -C /tmp/dump | head -n 2)" \
    '[ "$size" -ge 12 ] && [ "$size" -lt 116 ] && cmp -s /tmp/dump /tmp/dump.want'
check "dump names the hang-up" "$(cat /tmp/dump.err)" 'grep -qi "hung up\|went away" /tmp/dump.err'
replug usb2 KT0002

for p in "usb1 KT0001 6" "usb2 KT0002 7"; do
    set -- $p
    run --port "$3" --device "/dev/$(usb_tty "$2")" rf on
    run --port "$3" --device "/dev/$(usb_tty "$2")" h4150 read 3
    check "$1 works after the replug" "exit $rc, '$out': $err" '[ "$rc" = 0 ] && [ "$out" = 03FC43C3 ]'
done
