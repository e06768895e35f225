"""Sharing: one Reader used by two threads, and Readers opened with device=
while the process's environment stays as it was."""

import ctypes
import os
import threading
import time
import unittest

import kestrel
from support import VirtualReader

WORD = {5: bytes([0x05, 0xFA, 0x45, 0xC5]), 6: bytes([0x06, 0xF9, 0x46, 0xC6])}
_libc = ctypes.CDLL(None)
_libc.getenv.restype = ctypes.c_char_p
_libc.getenv.argtypes = [ctypes.c_char_p]


def c_getenv(name):
    """The C library's view, which is what PortOpen reads."""
    value = _libc.getenv(name.encode())
    return None if value is None else value.decode()


class TwoThreadsOneReader(unittest.TestCase):
    def test_each_read_returns_its_own_words_data(self):
        sim = VirtualReader()
        self.addCleanup(sim.close)
        r = kestrel.Reader(port=1, device=sim.path)
        self.addCleanup(r.close)
        r.rf_on()
        start = threading.Barrier(2)
        results = {5: [], 6: []}

        def reads(word):
            start.wait()
            for _ in range(400):
                try:
                    results[word].append(r.h4150_read(word))
                except kestrel.ReaderError as e:
                    results[word].append(e.code)

        threads = [threading.Thread(target=reads, args=(w,)) for w in WORD]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        for word, got in results.items():
            with self.subTest(word=word):
                wrong = [g for g in got if g != WORD[word]]
                self.assertEqual(len(got), 400)
                self.assertEqual(wrong[:5], [], f"{len(wrong)} of 400 reads of word {word} went wrong")
        self.assertEqual(len(sim.received()), 1 + 800)

    def test_close_waits_for_a_call_in_progress(self):
        sim = VirtualReader("--fault", "on=2 delay=300")
        self.addCleanup(sim.close)
        r = kestrel.Reader(port=1, device=sim.path)
        r.rf_on()
        got = []
        reader = threading.Thread(target=lambda: got.append(r.h4100_read()))
        reader.start()
        deadline = time.monotonic() + 10
        while len(sim.received()) < 2 and time.monotonic() < deadline:
            time.sleep(0.005)  # until the read's frame is out, its reply 300 ms away
        r.close()
        reader.join(timeout=10)
        self.assertEqual(got, [bytes.fromhex("12345678")])
        self.assertFalse(r.is_open)


class DeviceLeavesTheEnvironment(unittest.TestCase):
    NAME = "KESTREL_COM2"

    def setUp(self):
        self.sim = VirtualReader()
        self.addCleanup(self.sim.close)
        before = os.environ.pop(self.NAME, None)
        self.addCleanup(self.restore, before)

    def restore(self, before):
        os.environ.pop(self.NAME, None)
        if before is not None:
            os.environ[self.NAME] = before

    def test_after_an_open_that_worked_or_failed(self):
        cases = [  # (KESTREL_COM2 before, device, opens)
            (None, "sim", True),
            (None, "/nonexistent/tty", False),
            ("/dev/kestrel-elsewhere", "sim", True),
            ("/dev/kestrel-elsewhere", "/nonexistent/tty", False),
        ]
        for before, device, opens in cases:
            with self.subTest(before=before, device=device):
                self.restore(before)
                device = self.sim.path if device == "sim" else device
                if opens:
                    with kestrel.Reader(port=2, device=device) as r:
                        self.assertEqual(r.device, device)
                        r.rf_on()  # reaches the virtual reader
                else:
                    with self.assertRaises(FileNotFoundError):
                        kestrel.Reader(port=2, device=device)
                self.assertEqual(os.environ.get(self.NAME), before)
                self.assertEqual(c_getenv(self.NAME), before)
        self.assertEqual(self.sim.received(), ["~00250027<0D>"] * 2)

    def test_another_threads_open_never_sees_the_device(self):
        # One thread opens COM2 with device=, the other opens COM2 as the
        # environment names it: the second must always meet its own device.
        os.environ[self.NAME] = "/nonexistent/kestrel-own"
        seen = set()

        def with_device():
            for _ in range(300):
                kestrel.Reader(port=2, device=self.sim.path).close()

        def without():
            for _ in range(300):
                try:
                    kestrel.Reader(port=2).close()
                    seen.add("opened")
                except OSError as e:
                    seen.add(e.filename)

        threads = [threading.Thread(target=with_device), threading.Thread(target=without)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(seen, {"/nonexistent/kestrel-own"})
        self.assertEqual(os.environ[self.NAME], "/nonexistent/kestrel-own")


if __name__ == "__main__":
    unittest.main()
