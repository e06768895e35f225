"""Reader.watch() on a kestreld: port: kestreld's events for the reader, from a
real kestreld in front of kestrel-sim (its tags set on its standard input)."""

import errno
import os
import subprocess
import tempfile
import threading
import time
import unittest
from datetime import timezone
from pathlib import Path

import kestrel
from support import SIM

KESTRELD = os.environ.get("KESTRELD", "")


@unittest.skipUnless(KESTRELD, "no kestreld on this platform")
class KestreldWatch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.sim = subprocess.Popen([SIM], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, self.sim)
        pty = self.sim.stdout.readline().strip()
        self.socket = str(Path(self.dir.name) / "kestreld.sock")
        config = Path(self.dir.name) / "kestreld.conf"
        config.write_text(f'socket = "{self.socket}"\n[reader.door]\ndevice = "{pty}"\n'
                          'watch = "h4100"\ninterval_ms = 30\n')
        self.tag("none")
        self.daemon = subprocess.Popen([KESTRELD, "--config", str(config)], stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, self.daemon)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            self.assertLess(time.monotonic(), deadline, "kestreld did not come up")
            time.sleep(0.01)
        os.environ["KESTREL_SOCKET"] = self.socket
        self.addCleanup(os.environ.pop, "KESTREL_SOCKET")

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=10)
        for stream in (process.stdin, process.stdout):
            if stream:
                stream.close()

    def tag(self, command):
        self.sim.stdin.write(command + "\n")
        self.sim.stdin.flush()

    def test_events_arrive_from_kestreld(self):
        with kestrel.Reader(device="kestreld:door?shared") as r:
            events = r.watch()
            got = []

            def field():
                time.sleep(0.3)
                self.tag("tag h4100 12345678")
                time.sleep(0.4)
                self.tag("tag none")
                time.sleep(0.4)
                self.tag("tag h4100 CAFEBABE")

            threading.Thread(target=field, daemon=True).start()
            for e in events:
                got.append(e)
                if len(got) == 3:
                    break
            events.close()
            # Calls go on in between: the port is shared with the watch.
            self.assertEqual(r.h4100_read(), bytes.fromhex("CAFEBABE"))
        self.assertEqual([(e.kind, e.data.hex().upper()) for e in got],
                         [("arrived", "12345678"), ("left", "12345678"), ("arrived", "CAFEBABE")])
        for e in got:
            self.assertEqual(e.time.tzinfo, timezone.utc)
            self.assertEqual(e.dropped, 0)

    def test_refusals_and_kestreld_gone(self):
        with kestrel.Reader(device="kestreld:door?shared") as r:
            with self.assertRaisesRegex(OSError, "kestreld's reader door is watched for h4100, not for em4469 4"):
                next(r.watch("em4469", 4))
            with self.assertRaisesRegex(ValueError, "polls does not apply"):
                r.watch(polls=3)
            events = r.watch()
            self.tag("tag h4100 12345678")
            self.assertEqual(next(events).kind, "arrived")
            self.daemon.terminate()
            with self.assertRaises(kestrel.ReaderError) as caught:
                next(events)
            self.assertEqual(caught.exception.errno, errno.ECONNRESET)
            self.assertTrue(caught.exception.reader_lost)
            os.environ["KESTREL_SOCKET"] = self.socket + ".none"
            with self.assertRaisesRegex(OSError, "kestreld is not running"):
                next(r.watch())


if __name__ == "__main__":
    unittest.main()
