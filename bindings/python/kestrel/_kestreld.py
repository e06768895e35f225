"""The watch of a kestreld: port: kestreld's events on its JSON face
(docs/kestreld-protocol.md) instead of polls of our own."""

from __future__ import annotations

import errno
import json
import os
import socket
from datetime import datetime
from typing import Any, Iterator

# The daemon's lines are short; a longer one is not kestreld speaking.
_MAX_LINE = 65536


def socket_path() -> str:
    """Where kestreld listens, as the library finds it."""
    return os.environ.get("KESTREL_SOCKET") or "/run/kestrel/kestreld.sock"


def reader_name(device: str) -> str | None:
    """NAME of kestreld:NAME or kestreld:NAME?shared; None for other devices."""
    if not device.startswith("kestreld:"):
        return None
    return device[len("kestreld:"):].split("?", 1)[0]


class Lost(Exception):
    """The reader or kestreld went away: errno says why."""

    def __init__(self, err: int, why: str) -> None:
        super().__init__(why)
        self.errno = err


class Subscription:
    """One subscription to the events of one of kestreld's readers."""

    def __init__(self, name: str, watch: str, baud: int) -> None:
        self.name = name
        path = socket_path()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._buffer = b""
        self._pending: list[dict[str, Any]] = []
        try:
            self._sock.settimeout(5)
            try:
                self._sock.connect(path)
            except (FileNotFoundError, ConnectionRefusedError) as e:
                raise OSError(e.errno, f"kestreld is not running (socket {path})") from None
            self._send({"class": "readers"})
            readers = self._answer("readers")
            mine = [r for r in readers.get("readers", []) if isinstance(r, dict) and r.get("name") == name]
            if not mine:
                raise OSError(errno.ENODEV, f"kestreld has no reader {name}")
            theirs = mine[0].get("watch")
            if theirs != watch:
                now = "not watched" if theirs is None else f"watched for {theirs}"
                raise OSError(errno.ENODEV, f"kestreld's reader {name} is {now}, not for {watch} "
                                            "(its watch is set in kestreld's config)")
            if mine[0].get("baud") != baud:
                raise OSError(errno.EINVAL, f"kestreld's reader {name} does not run at {baud} baud")
            self._send({"class": "watch", "readers": [name]})
            self._answer("watch")
            self._sock.settimeout(None)
        except BaseException:
            self._sock.close()
            raise

    def close(self) -> None:
        self._sock.close()

    def _send(self, obj: dict[str, Any]) -> None:
        self._sock.sendall(json.dumps(obj).encode() + b"\n")

    def _lines(self) -> list[dict[str, Any]]:
        """The objects of one read; Lost when kestreld closed the connection."""
        try:
            chunk = self._sock.recv(4096)
        except OSError as e:
            raise Lost(e.errno or errno.ECONNRESET, f"kestreld: {e}") from None
        if not chunk:
            raise Lost(errno.ECONNRESET, f"kestreld closed the connection (socket {socket_path()})")
        self._buffer += chunk
        lines = self._buffer.split(b"\n")
        self._buffer = lines.pop()
        if len(self._buffer) > _MAX_LINE:
            raise Lost(errno.EPROTO, "kestreld sent a line without end")
        objects = []
        for line in lines:
            try:
                obj = json.loads(line)
            except ValueError:
                raise Lost(errno.EPROTO, "kestreld sent a line that is not JSON") from None
            if not isinstance(obj, dict):
                raise Lost(errno.EPROTO, "kestreld sent a line that is not an object")
            objects.append(obj)
        return objects

    def _answer(self, cls: str) -> dict[str, Any]:
        while True:
            try:
                objects = self._lines()
            except Lost as e:
                raise OSError(e.errno, str(e)) from None
            for i, obj in enumerate(objects):
                if obj.get("class") == "error":
                    raise OSError(errno.EPROTO, f"kestreld: {obj.get('message')}")
                if obj.get("class") == cls:
                    self._pending = objects[i + 1:]
                    return obj

    def events(self) -> Iterator[tuple[str, bytes, datetime, int, dict[str, Any]]]:
        """(kind, data, time, dropped, the object) for each tag event; Lost for
        a lost reader (its errno) or kestreld gone."""
        dropped = 0
        while True:
            objects, self._pending = self._pending or self._lines(), []
            for obj in objects:
                cls = obj.get("class")
                if cls == "dropped":
                    dropped += int(obj.get("dropped", 0))
                    continue
                if cls == "error":
                    raise Lost(errno.EPROTO, f"kestreld: {obj.get('message')}")
                if cls != "event" or obj.get("reader") != self.name:
                    continue
                dropped += int(obj.get("dropped", 0))
                kind = obj.get("event")
                if kind == "lost":
                    raise Lost(_errno_of(str(obj.get("errno", ""))), str(obj.get("reason", "")))
                if kind in ("arrived", "left"):
                    when = datetime.fromisoformat(str(obj["time"]).replace("Z", "+00:00"))
                    yield str(kind), bytes.fromhex(str(obj["data"])), when, dropped, obj
                    dropped = 0


def _errno_of(name: str) -> int:
    value = getattr(errno, name, None)
    return value if isinstance(value, int) else errno.EIO
