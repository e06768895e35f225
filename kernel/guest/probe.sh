ls -l /sys/class/tty/ | grep -E 'ttyS|USB|AMA'
for t in /sys/class/tty/ttyS* /sys/class/tty/ttyUSB* /sys/class/tty/ttyAMA*; do [ -e $t ] && echo "$t type=$(cat $t/type 2>/dev/null) $(readlink -f $t/device/subsystem) $(readlink -f $t/device/driver)"; done
ls -l /dev/tty[SUA]*
echo "usb1=$(usb_tty KT0001) usb2=$(usb_tty KT0002) pci=$(pci_tty)"
KESTREL_COM5=/dev/ttyUSB0 kestrelctl ports --json
kestrelctl ports
id; su tester -c id
kestrelctl --port 2 status; echo rc=$?
kestrelctl --port 2 --baud 115200 status; echo rc=$?
ask rate normal 115200; echo "host says $answer"
kestrelctl --port 2 --baud 250000 status; echo rc=$?
ask rate normal 250000; echo "host says $answer"
kestrelctl --device /dev/ttyUSB0 --baud 250000 status; echo rc=$?
ask rate usb 250000; echo "host says $answer"
kestrelctl --device /dev/ttyUSB0 --baud 12345 status; echo rc=$?
ask rate usb 12345; echo "host says $answer"
cat /sys/class/tty/ttyUSB0/device/latency_timer
