#!/bin/bash
# Lays out DIR/sys and DIR/dev the way the kernel and udev do for a machine's
# serial devices, with the same relative symlinks, so that the port listing
# can be run against it through KESTREL_SYS_ROOT and KESTREL_DEV_ROOT.
#
#   make_tree.sh DIR MACHINE LAYOUT
#   MACHINE: pc     a 16550 on pnp, a legacy port that answered its probe,
#                   serial8250 placeholders, FTDI (FT232R and FT2232H), CP210x
#                   and CDC-ACM adapters
#            board  an ARM board: PL011 on amba (ttyAMA0), the mini UART
#                   (ttyS0), /dev/serial0 and /dev/serial1, a CH340 and a PL2303
#   LAYOUT:  serial-base  kernels 6.3 and later: a UART's tty device is a
#                         serial-base port under a serial-base controller
#            direct       older kernels: the tty device is the UART itself
# expected.json beside this script holds what the listing must say.
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 DIR pc|board serial-base|direct" >&2
    exit 2
fi
root=$1 machine=$2 layout=$3
case $machine in pc | board) ;; *) echo "$0: unknown machine $machine" >&2; exit 2 ;; esac
case $layout in serial-base | direct) ;; *) echo "$0: unknown layout $layout" >&2; exit 2 ;; esac

sys=$root/sys
dev=$root/dev
mkdir -p "$sys/class/tty" "$sys/devices" "$sys/bus" "$dev"

# A relative symlink FROM -> TO, both absolute paths inside the tree.
link() {
    mkdir -p "$(dirname "$1")"
    ln -sfn "$(realpath -m --relative-to="$(dirname "$1")" "$2")" "$1"
}

# attr DIR NAME VALUE: a sysfs attribute, newline-terminated as the kernel writes it.
attr() {
    mkdir -p "$1"
    printf '%s\n' "$3" >"$1/$2"
}

# bind DEVDIR BUS [DRIVER]: the subsystem and driver links of a device.
bind() {
    mkdir -p "$1" "$sys/bus/$2/devices"
    link "$1/subsystem" "$sys/bus/$2"
    link "$sys/bus/$2/devices/$(basename "$1")" "$1"
    if [ $# -ge 3 ]; then
        mkdir -p "$sys/bus/$2/drivers/$3"
        link "$1/driver" "$sys/bus/$2/drivers/$3"
    fi
}

# tty NAME DEVDIR: the class device of NAME below DEVDIR, and its node in /dev.
tty() {
    local node=$2/tty/$1
    mkdir -p "$node"
    link "$node/device" "$2"
    link "$node/subsystem" "$sys/class/tty"
    link "$sys/class/tty/$1" "$node"
    attr "$node" dev "4:64"
    : >"$dev/$1"
}

# uart NAME HWDIR CTRL PORT [TYPE]: a serial_core port on the hardware device
# HWDIR; with serial-base the tty hangs off HWDIR/HW:CTRL/HW:CTRL.PORT.
uart() {
    local name=$1 hw=$2 ctrl=$3 port=$4 type=${5-}
    local at=$hw
    if [ "$layout" = serial-base ]; then
        local base
        base=$(basename "$hw")
        at=$hw/$base:$ctrl
        bind "$at" serial-base ctrl
        at=$at/$base:$ctrl.$port
        bind "$at" serial-base port
    fi
    tty "$name" "$at"
    [ -z "$type" ] || attr "$sys/class/tty/$name" type "$type"
}

# usbdev DIR VID PID MANUFACTURER PRODUCT SERIAL: a USB device (empty strings
# are left out, as the kernel does when the device has none).
usbdev() {
    bind "$1" usb usb
    attr "$1" idVendor "$2"
    attr "$1" idProduct "$3"
    [ -z "$4" ] || attr "$1" manufacturer "$4"
    [ -z "$5" ] || attr "$1" product "$5"
    [ -z "$6" ] || attr "$1" serial "$6"
}

# usbserial NAME IFDIR IFDRIVER PORTDRIVER [LATENCY]: a usb-serial port on an interface.
usbserial() {
    local port=$2/$1
    bind "$2" usb "$3"
    attr "$2" bInterfaceNumber "$(printf '%02x' "${2##*.}")"
    bind "$port" usb-serial "$4"
    attr "$port" port_number 0
    [ -z "${5-}" ] || attr "$port" latency_timer "$5"
    tty "$1" "$port"
}

byid() { link "$dev/serial/by-id/$1" "$dev/$2"; }
bypath() { link "$dev/serial/by-path/$1" "$dev/$2"; }

# Virtual consoles: class ttys with no device behind them.
for name in console tty tty0 tty1 ptmx; do
    node=$sys/devices/virtual/tty/$name
    mkdir -p "$node"
    link "$node/subsystem" "$sys/class/tty"
    link "$sys/class/tty/$name" "$node"
    : >"$dev/$name"
done

# The consoles the kernel writes to: a board's serial console is typically
# on serial0 (console=serial0,115200 on its command line).
if [ "$machine" = board ]; then
    attr "$sys/devices/virtual/tty/console" active "ttyS0 tty1"
else
    attr "$sys/devices/virtual/tty/console" active "tty0"
fi

if [ "$machine" = pc ]; then
    # The 16550 that ACPI describes: 8250_pnp's driver is called "serial".
    pnp=$sys/devices/pnp0/00:05
    bind "$pnp" pnp serial
    attr "$pnp" id PNP0501
    uart ttyS0 "$pnp" 0 0 4

    # serial8250 holds the legacy slots: ttyS1 answered its probe (a 16550A),
    # the others have no UART behind them (type 0; ttyS3 has no type at all).
    legacy=$sys/devices/platform/serial8250
    bind "$legacy" platform serial8250
    uart ttyS1 "$legacy" 0 1 4
    uart ttyS2 "$legacy" 0 2 0
    uart ttyS3 "$legacy" 0 3
    uart ttyS10 "$legacy" 0 10 0

    hub=$sys/devices/pci0000:00/0000:00:14.0/usb1
    usbdev "$hub" 1d6b 0002 "Linux 6.1.0 xhci-hcd" "xHCI Host Controller" 0000:00:14.0

    usbdev "$hub/1-1" 0403 6001 FTDI "FT232R USB UART" A50285BI
    usbserial ttyUSB0 "$hub/1-1/1-1:1.0" ftdi_sio ftdi_sio 16
    byid usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 ttyUSB0
    bypath pci-0000:00:14.0-usb-0:1:1.0-port0 ttyUSB0

    # udev did not name this one by id; only by path.
    usbdev "$hub/1-2" 10c4 ea60 "Silicon Labs" "CP2102 USB to UART Bridge Controller" 0001
    usbserial ttyUSB1 "$hub/1-2/1-2:1.0" cp210x cp210x
    bypath pci-0000:00:14.0-usb-0:2:1.0-port0 ttyUSB1

    # The second channel of a dual FTDI without a serial number, timer already at 1.
    usbdev "$hub/1-3" 0403 6010 FTDI "Dual RS232-HS" ""
    usbserial ttyUSB2 "$hub/1-3/1-3:1.1" ftdi_sio ftdi_sio 1
    byid usb-FTDI_Dual_RS232-HS-if01-port0 ttyUSB2

    # Left over from an adapter that is gone: a by-id link to nothing and a
    # class entry whose device went away with it. Neither is listed.
    byid usb-FTDI_FT232R_USB_UART_A1STALE0-if00-port0 ttyUSB7
    link "$sys/class/tty/ttyUSB7" "$hub/1-7/1-7:1.0/ttyUSB7/tty/ttyUSB7"

    # CDC-ACM: the tty's device is the USB interface itself.
    usbdev "$hub/1-4" 2341 0043 "Arduino (www.arduino.cc)" "" 75833353035351E02161
    bind "$hub/1-4/1-4:1.0" usb cdc_acm
    attr "$hub/1-4/1-4:1.0" bInterfaceNumber 00
    tty ttyACM0 "$hub/1-4/1-4:1.0"
    byid usb-Arduino__www.arduino.cc__0043_75833353035351E02161-if00 ttyACM0
else
    soc=$sys/devices/platform/soc
    mkdir -p "$soc"
    pl011=$soc/fe201000.serial
    bind "$pl011" amba uart-pl011
    uart ttyAMA0 "$pl011" 0 0

    # The mini UART is run by the 8250 core but is a real UART on its own device.
    aux=$soc/fe215040.serial
    bind "$aux" platform bcm2835-aux-uart
    uart ttyS0 "$aux" 0 0 2

    link "$dev/serial0" "$dev/ttyS0"
    link "$dev/serial1" "$dev/ttyAMA0"

    hub=$soc/fe980000.usb/usb1
    usbdev "$hub" 1d6b 0002 "Linux 6.1.0 dwc_otg_hcd" "DWC OTG Controller" fe980000.usb
    usbdev "$hub/1-1" 0424 9514 "" "" ""
    # ch341's usb-serial port driver is "ch341-uart"; the USB driver is "ch341".
    usbdev "$hub/1-1/1-1.2" 1a86 7523 "" "USB Serial" ""
    usbserial ttyUSB0 "$hub/1-1/1-1.2/1-1.2:1.0" ch341 ch341-uart
    byid usb-1a86_USB_Serial-if00-port0 ttyUSB0
    usbdev "$hub/1-1/1-1.3" 067b 2303 "Prolific Technology Inc." "USB-Serial Controller" ""
    usbserial ttyUSB1 "$hub/1-1/1-1.3/1-1.3:1.0" pl2303 pl2303
    byid usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0 ttyUSB1
fi
