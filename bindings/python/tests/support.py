"""Readers for the tests: kestrel-sim as a child process, and a small peer of
our own on a pty that answers from a script. CTest passes KESTREL_SIM."""

from __future__ import annotations

import os
import re
import select
import subprocess
import tempfile
import threading
from pathlib import Path
from typing import Callable, Optional

SIM = os.environ.get("KESTREL_SIM", "kestrel-sim")
# The library's probe as the virtual reader's log shows it.
PROBE = re.compile(r"~0031060000(0[123567])[0-9A-F]{2}<0D>")


class VirtualReader:
    """kestrel-sim as a child process; its log holds every frame on the wire."""

    def __init__(self, *args: str) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self._log = Path(self._dir.name) / "frames.log"
        self._proc = subprocess.Popen([SIM, "--log", str(self._log), *args],
                                      stdout=subprocess.PIPE, text=True)
        self.path = self._proc.stdout.readline().strip()
        if not self.path:
            self.close()
            raise RuntimeError("kestrel-sim did not start")

    def received(self) -> list[str]:
        """Each frame of the calls received, as the log writes it (CR shows as
        <0D>). The library's own probe (an EEPROM read of block 0 from offset
        0, before a fresh handle's first call and after a failure) is left out."""
        if not self._log.exists():
            return []
        lines = self._log.read_text(encoding="ascii").splitlines()
        return [line[3:] for line in lines
                if line.startswith(">> ") and not PROBE.fullmatch(line[3:])]

    def close(self) -> None:
        self._proc.terminate()
        self._proc.wait(timeout=5)
        self._proc.stdout.close()
        self._dir.cleanup()


def reply(status: int, data: bytes = b"") -> bytes:
    """A reader's response frame: ~ 00 status length data checksum CR."""
    body = b"00" + b"%02X" % status + b"%02X" % (2 * len(data)) + data.hex().upper().encode()
    return b"~" + body + b"%02X" % (sum(body) & 0xFF) + b"\r"


def probe_reply(probe: bytes) -> bytes:
    """The reader's reply to the library's probe: the count of zero bytes."""
    count = int(probe[11:13], 16)
    body = b"0000%02X" % (2 * count) + b"00" * count
    return b"~" + body + b"%02X" % (sum(body) & 0xFF) + b"\r"


class PtyPeer:
    """A reader of our own on a pty. Each frame (up to its CR) is recorded as
    the exact bytes received and answered with answer(frame): bytes to send,
    (the library's probe it answers itself, unrecorded),
    None for silence, or HANG_UP to close the pty's master (the line hangs up,
    as when the reader is unplugged)."""

    HANG_UP = object()

    def __init__(self, answer: Callable[[bytes], Optional[bytes]]) -> None:
        self._answer = answer
        self.master, self.slave = os.openpty()  # our slave fd keeps the line up
        self.path = os.ttyname(self.slave)
        self.frames: list[bytes] = []
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        pending = b""
        while True:
            ready, _, _ = select.select([self.master, self._wake_r], [], [])
            if self._wake_r in ready:
                return
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                return
            while b"\r" in pending:
                frame, pending = pending.split(b"\r", 1)
                frame += b"\r"
                if PROBE.fullmatch(frame[:-1].decode("latin-1") + "<0D>"):
                    os.write(self.master, probe_reply(frame))  # the library's own
                    continue
                self.frames.append(frame)
                answer = self._answer(frame)
                if answer is PtyPeer.HANG_UP:
                    self._close_line()
                    return
                if answer:
                    os.write(self.master, answer)

    def _close_line(self) -> None:
        os.close(self.master)
        os.close(self.slave)
        self.master = self.slave = -1

    def close(self) -> None:
        os.write(self._wake_w, b"x")
        self._thread.join(timeout=5)
        if self.master >= 0:
            self._close_line()
        os.close(self._wake_r)
        os.close(self._wake_w)


class SysTree:
    """A small sysfs and /dev of our own for the port listing, laid out as an
    older kernel does for FTDI adapters (the tty device is the usb-serial
    port): root/sys and root/dev. Attributes are regular files unless a test
    puts something else in their place."""

    def __init__(self, root: str) -> None:
        self.sys = Path(root) / "sys"
        self.dev = Path(root) / "dev"
        for d in ("class/tty", "bus/usb/drivers/ftdi_sio", "bus/usb-serial/drivers/ftdi_sio"):
            (self.sys / d).mkdir(parents=True, exist_ok=True)
        (self.dev / "serial" / "by-id").mkdir(parents=True, exist_ok=True)

    @staticmethod
    def link(at: Path, target: Path) -> None:
        at.parent.mkdir(parents=True, exist_ok=True)
        at.symlink_to(os.path.relpath(target, at.parent))

    def usb_tty(self, n: int, **attributes: bytes) -> Path:
        """ttyUSBn on USB device 1-n; its attributes (idVendor and the rest,
        newline-terminated as the kernel writes them) may be overridden.
        Returns the USB device's folder."""
        usb = self.sys / "devices" / "pci0000:00" / "usb1" / f"1-{n}"
        interface = usb / f"1-{n}:1.0"
        port = interface / f"ttyUSB{n}"
        (port / "tty" / f"ttyUSB{n}").mkdir(parents=True)
        values = {"idVendor": b"0403\n", "idProduct": b"6001\n", "manufacturer": b"FTDI\n",
                  "product": b"FT232R USB UART\n", "serial": b"A%05d\n" % n, **attributes}
        for name, value in values.items():
            (usb / name).write_bytes(value)
        (port / "latency_timer").write_bytes(b"16\n")
        self.link(interface / "driver", self.sys / "bus/usb/drivers/ftdi_sio")
        self.link(port / "subsystem", self.sys / "bus/usb-serial")
        self.link(port / "driver", self.sys / "bus/usb-serial/drivers/ftdi_sio")
        self.link(port / "tty" / f"ttyUSB{n}" / "device", port)
        self.link(self.sys / "class/tty" / f"ttyUSB{n}", port / "tty" / f"ttyUSB{n}")
        (self.dev / f"ttyUSB{n}").write_bytes(b"")
        self.link(self.dev / "serial" / "by-id" / f"usb-FTDI-A{n:05d}-if00-port0", self.dev / f"ttyUSB{n}")
        return usb
