"""Sharing: one Reader used by two threads, a Reader in a child after fork(),
and Readers opened with device= while the process's environment stays as it
was."""

import ctypes
import errno
import fcntl
import gc
import json
import os
import struct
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


TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): is the tty in exclusive mode


def exclusive(device):
    """Whether the tty is in exclusive mode (TIOCEXCL), as the kernel says.
    Root may open it all the same, which is how this asks."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        return e.errno == errno.EBUSY  # not root: the flag refused the open
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    finally:
        os.close(fd)


def in_a_child(work, timeout=30):
    """Run work() in a forked child; what it returns comes back through a pipe
    (as JSON). A child that hangs is killed and fails the test."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, json.dumps(work()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(read_end)
            raise AssertionError(f"the child did not finish within {timeout} s")
        time.sleep(0.01)
    with os.fdopen(read_end, "rb") as pipe:
        sent = pipe.read()
    return json.loads(sent) if sent else None


class AfterFork(unittest.TestCase):
    """A Reader works only in the process that opened it: a child's copy
    shares the parent's descriptor, so they would take each other's replies,
    and its PortClose would drop the parent's exclusive hold on the line."""

    def test_a_child_refuses_and_leaves_the_parents_port_open(self):
        sims = [VirtualReader(), VirtualReader()]
        for sim in sims:
            self.addCleanup(sim.close)
        # No other reference to either Reader (no addCleanup): the child's
        # del must reach the finaliser.
        used = kestrel.Reader(port=1, device=sims[0].path)
        dropped = kestrel.Reader(port=2, device=sims[1].path)
        parent = os.getpid()

        def child():
            nonlocal dropped
            outcome = []
            for call in (used.h4100_read, used.rf_on, lambda: used.h4150_read(5)):
                try:
                    call()
                    outcome.append("sent")
                except Exception as e:  # noqa: BLE001 (the child reports, the parent judges)
                    refused = (type(e).__name__ == "ForeignProcessError"
                               and f"opened by process {parent}" in str(e))
                    outcome.append("refused" if refused else repr(e))
            used.close()
            outcome.append(used.is_open)
            del dropped  # its finaliser
            gc.collect()
            return outcome

        try:
            self.assertEqual(in_a_child(child), ["refused"] * 3 + [False])
            for sim in sims:
                with self.subTest(device=sim.path):
                    self.assertTrue(exclusive(sim.path))  # the child's close would clear it
                    with self.assertRaises(OSError) as e:
                        kestrel.Reader(port=3, device=sim.path)  # still held
                    self.assertIn(e.exception.errno, {errno.EBUSY, errno.EWOULDBLOCK})
            used.rf_on()
            self.assertEqual(used.h4150_read(5), WORD[5])
            dropped.rf_on()
        finally:
            used.close()
            dropped.close()
        self.assertEqual(sims[0].received(), ["~00250027<0D>", "~002202058B<0D>"])
        self.assertEqual(sims[1].received(), ["~00250027<0D>"])

    def test_locks_held_at_the_fork_do_not_hang_the_child(self):
        sim, other = VirtualReader(), VirtualReader()
        self.addCleanup(sim.close)
        self.addCleanup(other.close)
        r = kestrel.Reader(port=1, device=sim.path)
        self.addCleanup(r.close)
        r.rf_on()
        held, release = threading.Event(), threading.Event()

        def hold():
            # As a call on r and an open in progress in another thread would.
            with r._lock, kestrel.reader._open_lock:
                held.set()
                release.wait()

        holder = threading.Thread(target=hold)
        holder.start()
        held.wait()
        try:
            def child():
                try:
                    r.h4100_read()
                except kestrel.ForeignProcessError:
                    pass
                r.close()
                with kestrel.Reader(port=2, device=other.path) as own:  # a Reader of its own works
                    own.rf_on()
                return "done"

            self.assertEqual(in_a_child(child), "done")
        finally:
            release.set()
            holder.join()
        self.assertEqual(r.h4100_read(), bytes.fromhex("12345678"))
        self.assertEqual(sim.received(), ["~00250027<0D>", "~0028002A<0D>"])
        self.assertEqual(other.received(), ["~00250027<0D>"])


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
