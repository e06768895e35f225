"""Which serial device is the reader on: the serial ports of this machine, read
from sysfs and /dev as the kernel and udev lay them out, and which COM number
opens each. The same answers as "kestrelctl ports"; the library is not needed.

    for p in kestrel.list_ports():
        print(p.device, p.driver, p.com, p.usb and p.usb.product)

A folder that cannot be read is left out and recorded in the list's
`unreadable`; an attribute that cannot be read, or is not a regular file, is
None. as_json() gives the listing as "kestrelctl ports --json" writes it.
"""

import codecs
import json
import os
import re
import stat
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

__all__ = ["PortList", "SerialPort", "Unreadable", "UsbInfo", "com_ports", "list_ports"]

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

    def as_dict(self) -> Dict[str, Any]:
        """The device as "kestrelctl ports --json" writes it."""
        return asdict(self)


@dataclass
class Unreadable:
    path: str  # the folder that could not be read, under the roots given
    error: str  # why: the system's text ("Permission denied")


class PortList(List[SerialPort]):
    """The SerialPort objects list_ports() found (a list), and what it could
    not read on the way."""

    def __init__(self, ports: Iterable[SerialPort] = (), unreadable: Iterable[Unreadable] = ()) -> None:
        super().__init__(ports)
        self.unreadable: List[Unreadable] = list(unreadable)

    def as_json(self) -> str:
        """The listing as "kestrelctl ports --json" writes it, byte for byte
        once encoded as UTF-8 (without its final newline)."""
        document: Dict[str, Any] = {
            "command": "ports",
            "devices": [p.as_dict() for p in self],
            "com_ports": com_ports(),
            "unreadable": [asdict(u) for u in self.unreadable],
        }
        return _json(document)


def _root(variable: str, default: str) -> str:
    root = os.environ.get(variable) or default
    while len(root) > 1 and root.endswith("/"):
        root = root[:-1]
    return root


def com_ports() -> Dict[str, str]:
    """{"COM1": device, ...}: what each COM number opens ($KESTREL_COMk when set
    and non-empty, else /dev/ttyS(k-1)), as the library picks it."""
    return {
        f"COM{k}": os.environ.get(f"KESTREL_COM{k}") or f"/dev/ttyS{k - 1}"
        for k in range(1, COM_COUNT + 1)
    }


# The kernel never makes an attribute longer than a page.
PAGE = 4096


def _one_per_byte(error: UnicodeError) -> Tuple[str, int]:
    if not isinstance(error, UnicodeDecodeError):
        raise error
    return "\ufffd" * (error.end - error.start), error.end


codecs.register_error("kestrel.one_per_byte", _one_per_byte)


def text_of(raw: bytes) -> str:
    """raw as text, each byte that is not part of a valid UTF-8 sequence
    becoming one U+FFFD, as kestrelctl does (Python's "replace" takes a cut
    sequence as one)."""
    return raw.decode("utf-8", "kestrel.one_per_byte")


def _clean(value: Any) -> Any:
    """Strings as kestrelctl sees them: names and paths from the system come
    with surrogate escapes for their bytes that are not UTF-8, which become
    U+FFFD one a byte."""
    if isinstance(value, str):
        try:
            return text_of(value.encode("utf-8", "surrogateescape"))
        except UnicodeEncodeError:
            return text_of(value.encode("utf-8", "surrogatepass"))
    if isinstance(value, dict):
        return {_clean(k): _clean(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_clean(v) for v in value]
    return value


def _json(document: Any) -> str:
    """Compact JSON as kestrelctl writes it: json.dumps's escapes for the
    quote, the backslash and b f n r t; u00xx escapes (lower-case hex) for the
    other control characters and for DEL; everything else as it is."""
    text = json.dumps(_clean(document), ensure_ascii=False, separators=(",", ":"))
    # DEL can only stand inside a string: json.dumps leaves it raw.
    return text.replace("\x7f", "\\u007f")


def attribute(path: Union[str, "os.PathLike[str]"]) -> Optional[str]:
    """A sysfs attribute without the kernel's newline; None when it is missing,
    cannot be read or is not a regular file. It is opened without waiting (a
    FIFO put in its place) and only its first page is read (a link to
    /dev/zero, a file of 200 MB): the kernel never makes more."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        raw = os.read(fd, PAGE)
    except OSError:
        return None
    finally:
        os.close(fd)
    return text_of(raw).rstrip("\n")


def _number(path: Path) -> Optional[int]:
    text = attribute(path)
    if text is None or not re.fullmatch(r"[0-9]{1,9}", text):
        return None
    return int(text)


class _Reading:
    """One listing's reads, and what could not be read."""

    def __init__(self) -> None:
        self.unreadable: List[Unreadable] = []
        self.resolved = _Resolver()

    def failed(self, path: Union[str, Path], error: OSError) -> None:
        self.unreadable.append(Unreadable(str(path), os.strerror(error.errno) if error.errno else str(error)))

    def entered(self, tty: Path) -> bool:
        """Whether class/tty/NAME has a device link (a virtual console has
        none); a tty folder that cannot be looked into is recorded."""
        try:
            os.lstat(tty / "device")
            return True
        except (FileNotFoundError, NotADirectoryError):
            return False
        except OSError as e:
            self.failed(tty, e)
            return False

    def links(self, directory: Path, shown: str, wanted: Callable[[str], bool]) -> Dict[Path, List[str]]:
        """{resolved target: [shown/name, ...]} for the links in directory
        whose names are wanted: one pass over it for every port."""
        found: Dict[Path, List[str]] = {}
        try:
            entries = list(os.scandir(directory))
        except FileNotFoundError:
            return found
        except OSError as e:
            self.failed(directory, e)
            return found
        for entry in entries:
            if wanted(entry.name) and entry.is_symlink():
                found.setdefault(self.resolved(entry.path), []).append(f"{shown}/{entry.name}")
        for names in found.values():
            names.sort()
        return found


def _link_name(link: Path) -> str:
    """The last part of a link's target: subsystem and driver links name the
    bus or driver that way."""
    try:
        return os.path.basename(os.readlink(link))
    except OSError:
        return ""


class _Resolver:
    """os.path.realpath that remembers every path it has resolved: the ttys
    of a machine share most of their sysfs path, and realpath would read
    every component of it again for each one."""

    def __init__(self) -> None:
        self._known: Dict[str, str] = {"/": "/"}

    def __call__(self, path: Union[str, "os.PathLike[str]"]) -> Path:
        path = os.fspath(path)
        if not path.startswith("/"):
            path = os.path.join(os.getcwd(), path)
        return Path(self._walk("/", path, 0))

    def _walk(self, at: str, path: str, depth: int) -> str:
        for part in path.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                at = os.path.dirname(at)
            else:
                at = self._step(at, part, depth)
        return at

    def _step(self, at: str, part: str, depth: int) -> str:
        """The real path of AT/PART, AT being real already."""
        step = at + part if at == "/" else at + "/" + part
        known = self._known.get(step)
        if known is None:
            try:
                target = os.readlink(step)
            except OSError:
                known = step  # not a link, or not there: kept as it is
            else:
                # A loop of links, or a chain longer than the kernel follows,
                # stops where it was, as realpath does; each link is read once.
                self._known[step] = step
                start = "/" if target.startswith("/") else at
                known = step if depth > 40 else self._walk(start, target, depth + 1)
            self._known[step] = known
        return known


def _natural_key(name: str) -> Tuple[List[Tuple[int, int]], str]:
    """ttyS2 before ttyS10: a run of digits compares by its value, and with
    other characters as its first digit does."""
    key = [(ord("0"), int(run)) if run[0].isdigit() else (ord(run), 0)
           for run in re.findall(r"[0-9]+|[^0-9]", name)]
    return key, name


def _usb_device_above(start: Path, top: Path) -> Optional[Path]:
    """The nearest directory from start upwards that is a USB device."""
    at = start
    for _ in range(32):
        if at == top or at == at.parent:
            return None
        if os.path.exists(at / "idVendor"):
            return at
        at = at.parent
    return None


def _under_dev_root(path: str, dev_root: str) -> str:
    if dev_root != "/dev" and path.startswith("/dev/"):
        return dev_root + path[4:]
    return path


def list_ports(sys_root: Optional[str] = None, dev_root: Optional[str] = None) -> PortList:
    """The serial ports of this machine as SerialPort objects, sorted by name,
    in a PortList: a list whose `unreadable` holds an Unreadable(path, error)
    for each folder that is there but could not be read (/dev/serial/by-id,
    /dev, a tty's folder in SYS/class/tty), empty when all was read. What is
    in such a folder is left out and the rest is listed. An attribute that
    cannot be read or is not a regular file is None (or "" for the USB ids),
    as one that is missing.

    The roots default to $KESTREL_SYS_ROOT and $KESTREL_DEV_ROOT, else /sys and
    /dev. Virtual consoles and the serial8250 slots with no UART behind them
    are left out. OSError when SYS/class/tty cannot be read: then nothing can."""
    sys_root = sys_root.rstrip("/") or "/" if sys_root else _root("KESTREL_SYS_ROOT", "/sys")
    dev_root = dev_root.rstrip("/") or "/" if dev_root else _root("KESTREL_DEV_ROOT", "/dev")
    sys_dir, dev_dir = Path(sys_root), Path(dev_root)
    class_tty = sys_dir / "class" / "tty"
    names = os.listdir(class_tty)
    reading = _Reading()

    coms = [(com, reading.resolved(_under_dev_root(path, dev_root))) for com, path in com_ports().items()]
    # Each folder of links is read once, not once per port.
    by_id = reading.links(dev_dir / "serial" / "by-id", dev_root + "/serial/by-id", lambda n: True)
    aliases = reading.links(dev_dir, dev_root,
                            lambda n: re.fullmatch(r"serial[0-9]+", n) is not None)
    # The consoles the kernel writes to now, as "tty0 ttyS0".
    consoles = (attribute(class_tty / "console" / "active") or "").split()
    found: List[SerialPort] = []
    # In the folder's order, as kestrelctl records what it cannot read.
    for name in names:
        port = _port(reading, class_tty / name, name, sys_dir, dev_root)
        if port is None:
            continue
        node = reading.resolved(dev_dir / name)
        port.by_id = by_id.get(node, [])
        port.aliases = aliases.get(node, [])
        port.com = [com for com, target in coms if target == node]
        port.console = name in consoles
        found.append(port)
    found.sort(key=lambda p: _natural_key(p.name))
    return PortList(found, reading.unreadable)


def _port(reading: _Reading, tty: Path, name: str, sys_dir: Path, dev_root: str) -> Optional[SerialPort]:
    """The port of class/tty/NAME, or None for a virtual console, an empty
    serial8250 slot, or a tty whose device cannot be read."""
    if not reading.entered(tty):
        return None  # a virtual console, or a folder that cannot be read
    hw = reading.resolved(tty / "device")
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
        return None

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
                vendor_id=attribute(usb / "idVendor") or "",
                product_id=attribute(usb / "idProduct") or "",
                manufacturer=attribute(usb / "manufacturer"),
                product=attribute(usb / "product"),
                serial=attribute(usb / "serial"),
            )
        port.bus = "usb"
    port.latency_timer_ms = _number(hw / "latency_timer")
    return port
