# The arm64 guest: the PL011 (ttyAMA0, uart-pl011 on amba) wired to a reader
# that leaves its first frame unanswered; the console is on a PCI 16550
# (ttyS0). QEMU's PL011 does not pass the rate to the host pty, so the rates
# are read back on the guest's side.
# shellcheck source=common.sh
. /checks/common.sh

ln -s ttyAMA0 /dev/serial0
export KESTREL_COM1=/dev/ttyAMA0

silence ttyAMA0 pl011 --port 1
run --port 1 rf on
same_dump ttyAMA0 h4150 --port 1
same_dump ttyAMA0 eeprom --port 1
commands ttyAMA0 1 --port 1
watches ttyAMA0 --port 1

for r in 9600 115200 1500000; do
    rate ttyAMA0 /dev/ttyAMA0 "$r" "$r" --port 1
done
rate ttyAMA0 - 12345 - --port 1
refused_rate ttyAMA0 2000000 --port 1
refused_rate ttyAMA0 4000000 --port 1

exclusive ttyAMA0 /dev/ttyAMA0 1

kestrelctl ports --json >/tmp/ports 2>&1
cat /tmp/ports
json_has "ttyAMA0 uart-pl011 on amba" '{"name":"ttyAMA0","device":"/dev/ttyAMA0","by_id":[],"aliases":["/dev/serial0"],"driver":"uart-pl011","bus":"amba","usb":null,"latency_timer_ms":null,"com":["COM1"],"console":false}'
json_has "console ttyS0 serial on pci" '{"name":"ttyS0","device":"/dev/ttyS0","by_id":[],"aliases":[],"driver":"serial","bus":"pci","usb":null,"latency_timer_ms":null,"com":[],"console":true}'
names=$(sed 's/"name":"/\n/g' /tmp/ports | tail -n +2 | sed -n 's/^\([^"]*\)".*/\1/p' | tr '\n' ' ')
check "ports lists the ttys with a UART behind them" "lists $names" '[ "$names" = "ttyAMA0 ttyS0 " ]'
