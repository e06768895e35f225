"""Which serial device is the reader on: the serial ports of this machine, read
from sysfs and /dev as the kernel and udev lay them out, and which COM number
opens each. The same answers as "kestrelctl ports"; the library is not needed.

    for p in kestrel.list_ports():
        print(p.device, p.driver, p.com, p.usb and p.usb.product)
"""

import os
import re
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import List, Optional

__all__ = ["SerialPort", "UsbInfo", "com_ports", "list_ports"]

COM_COUNT = 8


@dataclass
class UsbInfo:
    vendor_id: str  # idVendor, four hex digits
    product_id: str
    manufacturer: Optional[str] = None  # None when the device has none
    product: Optional[str] = None
    serial: Optional[str] = None


@dataclass
class SerialPort:
    name: str  # ttyUSB0
    device: str  # /dev/ttyUSB0
    by_id: List[str] = field(default_factory=list)  # /dev/serial/by-id/... links to it
    aliases: List[str] = field(default_factory=list)  # /dev/serial0 and the like
    driver: str = ""  # ftdi_sio, cdc_acm, serial (8250 on pnp), uart-pl011...
    bus: str = ""  # usb, pnp, platform, amba, pci...
    usb: Optional[UsbInfo] = None
    latency_timer_ms: Optional[int] = None  # FTDI adapters
    com: List[str] = field(default_factory=list)  # COM numbers that open it ("COM2")
    console: bool = False  # the kernel's console writes to it

    def as_dict(self):
        """The device as "kestrelctl ports --json" writes it."""
        return asdict(self)


def _root(variable, default):
    root = os.environ.get(variable) or default
    while len(root) > 1 and root.endswith("/"):
        root = root[:-1]
    return root


def com_ports():
    """{"COM1": device, ...}: what each COM number opens ($KESTREL_COMk when set
    and non-empty, else /dev/ttyS(k-1)), as the library picks it."""
    return {
        f"COM{k}": os.environ.get(f"KESTREL_COM{k}") or f"/dev/ttyS{k - 1}"
        for k in range(1, COM_COUNT + 1)
    }


def _attribute(path):
    """A sysfs attribute without the kernel's newline; None when unreadable."""
    try:
        return path.read_bytes().decode("utf-8", "replace").rstrip("\n")
    except OSError:
        return None


def _number(path):
    text = _attribute(path)
    if text is None or not re.fullmatch(r"[0-9]{1,9}", text):
        return None
    return int(text)


def _link_name(link):
    """The last part of a link's target: subsystem and driver links name the
    bus or driver that way."""
    try:
        return os.path.basename(os.readlink(link))
    except OSError:
        return ""


def _resolved(path):
    return Path(os.path.realpath(path))


def _links_to(directory, shown, node, wanted):
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return []
    return sorted(
        f"{shown}/{e.name}"
        for e in entries
        if wanted(e.name) and e.is_symlink() and _resolved(e.path) == node
    )


def _natural_key(name):
    """ttyS2 before ttyS10: a run of digits compares by its value, and with
    other characters as its first digit does."""
    key = [(ord("0"), int(run)) if run[0].isdigit() else (ord(run), 0)
           for run in re.findall(r"[0-9]+|[^0-9]", name)]
    return key, name


def _usb_device_above(start, top):
    """The nearest directory from start upwards that is a USB device."""
    at = start
    for _ in range(32):
        if at == top or at == at.parent:
            return None
        if (at / "idVendor").exists():
            return at
        at = at.parent
    return None


def _under_dev_root(path, dev_root):
    if dev_root != "/dev" and path.startswith("/dev/"):
        return dev_root + path[4:]
    return path


def list_ports(sys_root=None, dev_root=None):
    """The serial ports of this machine as SerialPort objects, sorted by name.

    The roots default to $KESTREL_SYS_ROOT and $KESTREL_DEV_ROOT, else /sys and
    /dev. Virtual consoles and the serial8250 slots with no UART behind them
    are left out. OSError when SYS/class/tty cannot be read."""
    sys_root = sys_root.rstrip("/") or "/" if sys_root else _root("KESTREL_SYS_ROOT", "/sys")
    dev_root = dev_root.rstrip("/") or "/" if dev_root else _root("KESTREL_DEV_ROOT", "/dev")
    sys_dir, dev_dir = Path(sys_root), Path(dev_root)
    class_tty = sys_dir / "class" / "tty"
    names = os.listdir(class_tty)

    coms = [(com, _resolved(_under_dev_root(path, dev_root))) for com, path in com_ports().items()]
    # The consoles the kernel writes to now, as "tty0 ttyS0".
    consoles = (_attribute(class_tty / "console" / "active") or "").split()
    found = []
    for name in names:
        tty = class_tty / name
        if not (tty / "device").exists():
            continue  # a virtual console
        hw = _resolved(tty / "device")
        bus = _link_name(hw / "subsystem")
        # Kernels from 6.3 put a serial-base port and controller between the
        # tty and its UART.
        for _ in range(2):
            if bus != "serial-base":
                break
            hw = hw.parent
            bus = _link_name(hw / "subsystem")
        # serial8250 keeps a slot for every legacy port whether or not a UART
        # answered its probe; the kernel says which did through the type.
        if bus == "platform" and hw.name == "serial8250" and not _number(tty / "type"):
            continue

        port = SerialPort(name=name, device=dev_root + ("" if dev_root == "/" else "/") + name)
        port.bus = bus
        port.driver = _link_name(hw / "driver")
        if bus in ("usb-serial", "usb"):
            # usb-serial ports hang off the USB interface; cdc_acm's tty is the
            # interface itself. Name the USB driver (ch341, not ch341-uart).
            interface = hw.parent if bus == "usb-serial" else hw
            port.driver = _link_name(interface / "driver") or port.driver
            usb = _usb_device_above(interface, sys_dir)
            if usb is not None:
                port.usb = UsbInfo(
                    vendor_id=_attribute(usb / "idVendor") or "",
                    product_id=_attribute(usb / "idProduct") or "",
                    manufacturer=_attribute(usb / "manufacturer"),
                    product=_attribute(usb / "product"),
                    serial=_attribute(usb / "serial"),
                )
            port.bus = "usb"
        port.latency_timer_ms = _number(hw / "latency_timer")

        node = _resolved(dev_dir / name)
        port.by_id = _links_to(dev_dir / "serial" / "by-id", dev_root + "/serial/by-id", node,
                               lambda n: True)
        port.aliases = _links_to(dev_dir, dev_root, node,
                                 lambda n: re.fullmatch(r"serial[0-9]+", n) is not None)
        port.com = [com for com, target in coms if target == node]
        port.console = name in consoles
        found.append(port)
    found.sort(key=lambda p: _natural_key(p.name))
    return found
