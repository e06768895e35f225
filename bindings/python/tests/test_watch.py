"""Reader.watch() against a peer of our own on a pty that answers each poll
from a script: arrivals, departures after two misses, swaps, the frames sent."""

import errno
import inspect
import threading
import time
import unittest
from datetime import timezone

import kestrel
from support import PtyPeer, reply

A, B, C = bytes.fromhex("12345678"), bytes.fromhex("CAFEBABE"), bytes.fromhex("00000001")
NONE = "none"  # the reader's "no tag" status
SILENT = "silent"  # no reply at all (1000 ms)
HANG_UP = "hang up"  # the line hangs up: the reader was unplugged
H4100_FRAME = b"~0028002A\r"


class ScriptedReader(PtyPeer):
    """Answers the n-th frame with script[n]: a tag's bytes, NONE or SILENT."""

    def __init__(self, script):
        self.script = list(script)
        super().__init__(self.answer)

    def answer(self, frame):
        step = self.script[len(self.frames) - 1] if len(self.frames) <= len(self.script) else NONE
        if step == SILENT:
            return None
        if step == HANG_UP:
            return PtyPeer.HANG_UP
        if step == NONE:
            return reply(0x01, bytes(4))
        return reply(0x00, step)


class Watch(unittest.TestCase):
    def watch(self, script, **kwargs):
        peer = ScriptedReader(script)
        self.addCleanup(peer.close)
        r = kestrel.Reader(port=1, device=peer.path)
        self.addCleanup(r.close)
        kwargs.setdefault("interval", 0.01)
        events = list(r.watch(polls=len(script), **kwargs))
        return peer, events

    def test_events_of_a_scripted_field(self):
        cases = [  # (name, the tag each poll finds, the events expected)
            ("arrival and departure", [A, A, NONE, NONE, NONE],
             [("arrived", A), ("left", A)]),
            ("one miss is no departure", [A, NONE, A, NONE, A, A],
             [("arrived", A)]),
            ("no reply counts as a miss", [A, SILENT, NONE],
             [("arrived", A), ("left", A)]),
            ("a swap between two polls", [A, B, B, C],
             [("arrived", A), ("left", A), ("arrived", B), ("left", B), ("arrived", C)]),
            ("a swap after one miss", [A, NONE, B, NONE, NONE],
             [("arrived", A), ("left", A), ("arrived", B), ("left", B)]),
            ("the same tag back after leaving", [A, NONE, NONE, A],
             [("arrived", A), ("left", A), ("arrived", A)]),
            ("an empty field", [NONE, NONE, NONE], []),
        ]
        for name, script, expected in cases:
            with self.subTest(name):
                peer, events = self.watch(script)
                self.assertEqual([(e.kind, e.data) for e in events], expected)
                self.assertEqual(peer.frames, [H4100_FRAME] * len(script))
                for e in events:
                    self.assertIsInstance(e, kestrel.TagEvent)
                    self.assertIs(e.time.tzinfo, timezone.utc)
                self.assertEqual([e.time for e in events], sorted(e.time for e in events))

    def test_a_lost_reader_ends_the_watch_with_its_errno(self):
        def hang_up(r, peer):
            return HANG_UP

        def close_the_handle(r, peer):
            self.assertEqual(kestrel.lib.PortClose(r.handle), 0)  # under the watch's feet
            return A

        cases = [  # (what, what happens after the first poll, errno, reason)
            ("the line hangs up", hang_up, errno.EIO, "the line hung up"),
            ("the handle is closed", close_the_handle, errno.EBADF, "the handle is not an open port"),
        ]
        for what, fault, err, reason in cases:
            with self.subTest(what):
                peer = ScriptedReader([A] * 20)
                self.addCleanup(peer.close)
                r = kestrel.Reader(port=1, device=peer.path)
                events = r.watch(interval=0.01, polls=20)
                self.assertEqual([next(events).kind], ["arrived"])
                peer.script[1] = fault(r, peer)
                with self.assertRaises(kestrel.ReaderError) as e:
                    list(events)
                self.assertEqual((e.exception.operation, e.exception.errno, e.exception.reason),
                                 ("read_h4100", err, reason))
                self.assertTrue(e.exception.reader_lost)
                self.assertEqual(str(e.exception), f"read_h4100: result {e.exception.code}: {reason}")
                # At once: no poll after the one that found the reader gone.
                self.assertLessEqual(len(peer.frames), 2)
                try:
                    r.close()
                except kestrel.ReaderError:
                    pass  # the closed handle's PortClose
                self.assertFalse(r.is_open)

    def test_an_em4469_block(self):
        peer, events = self.watch([A, NONE, NONE], tag="em4469", block=5)
        self.assertEqual([(e.kind, e.data) for e in events], [("arrived", A), ("left", A)])
        self.assertEqual(peer.frames, [b"~003202058C\r"] * 3)

    def test_polls_are_an_interval_apart(self):
        self.assertEqual(inspect.signature(kestrel.Reader.watch).parameters["interval"].default, 0.2)
        peer = ScriptedReader([])
        self.addCleanup(peer.close)
        r = kestrel.Reader(port=1, device=peer.path)
        self.addCleanup(r.close)
        t0 = time.monotonic()
        self.assertEqual(list(r.watch(interval=0.1, polls=6)), [])
        # Five intervals between six polls; the upper bound only catches a
        # watch that waits far too long.
        self.assertGreaterEqual(time.monotonic() - t0, 0.5)
        self.assertLess(time.monotonic() - t0, 5)
        self.assertEqual(len(peer.frames), 6)

    def test_other_calls_run_between_polls(self):
        peer = ScriptedReader([A] * 1000)
        self.addCleanup(peer.close)
        r = kestrel.Reader(port=1, device=peer.path)
        self.addCleanup(r.close)
        events = r.watch(interval=0.05)
        self.assertEqual(next(events).kind, "arrived")
        got = []
        other = threading.Thread(target=lambda: got.append(r.h4100_read()))
        other.start()
        other.join(timeout=10)
        self.assertEqual(got, [A])
        events.close()

    def test_refused_arguments_send_nothing(self):
        peer = ScriptedReader([])
        self.addCleanup(peer.close)
        r = kestrel.Reader(port=1, device=peer.path)
        self.addCleanup(r.close)
        for kwargs in ({"tag": "h4150"}, {"tag": "em4469"}, {"tag": "em4469", "block": 3},
                       {"block": 5}, {"interval": -1}, {"interval": "fast"}, {"polls": -1}):
            with self.subTest(**kwargs), self.assertRaises((ValueError, TypeError)):
                r.watch(**kwargs)
        r.close()
        with self.assertRaises(ValueError):
            next(r.watch())  # a closed Reader is an error, not an empty field
        self.assertEqual(peer.frames, [])


if __name__ == "__main__":
    unittest.main()
