"""Readers for the tests: kestrel-sim as a child process, and a small peer of
our own on a pty that answers from a script. CTest passes KESTREL_SIM."""

from __future__ import annotations

import os
import select
import subprocess
import tempfile
import threading
from pathlib import Path
from typing import Callable, Optional

SIM = os.environ["KESTREL_SIM"]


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
        """Each frame received, as the log writes it (CR shows as <0D>)."""
        if not self._log.exists():
            return []
        lines = self._log.read_text(encoding="ascii").splitlines()
        return [line[3:] for line in lines if line.startswith(">> ")]

    def close(self) -> None:
        self._proc.terminate()
        self._proc.wait(timeout=5)
        self._proc.stdout.close()
        self._dir.cleanup()


def reply(status: int, data: bytes = b"") -> bytes:
    """A reader's response frame: ~ 00 status length data checksum CR."""
    body = b"00" + b"%02X" % status + b"%02X" % (2 * len(data)) + data.hex().upper().encode()
    return b"~" + body + b"%02X" % (sum(body) & 0xFF) + b"\r"


class PtyPeer:
    """A reader of our own on a pty. Each frame (up to its CR) is recorded as
    the exact bytes received and answered with answer(frame): bytes to send,
    or None for silence."""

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
                self.frames.append(frame)
                answer = self._answer(frame)
                if answer:
                    os.write(self.master, answer)

    def close(self) -> None:
        os.write(self._wake_w, b"x")
        self._thread.join(timeout=5)
        for fd in (self.master, self.slave, self._wake_r, self._wake_w):
            os.close(fd)
