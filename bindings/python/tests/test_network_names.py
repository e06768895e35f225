"""A malformed network port name: the OSError carries the reason kestrelctl
gives for the same name. CTest passes KESTREL_LIBRARY and KESTREL_CTL."""

import errno
import os
import subprocess
import unittest

import kestrel

NAMES = [
    "tcp://127.0.0.1",
    "rfc2217://127.0.0.1:0",
    "tcp://[::1:2000",
    "tcp://[1.2.3.4]:2000",
    "socket://ho st:2000",
    "tcp://host:2000/x",
]


class MalformedUrl(unittest.TestCase):
    def test_the_reason_is_kestrelctls(self):
        for name in NAMES:
            with self.subTest(name=name):
                with self.assertRaises(OSError) as raised:
                    kestrel.Reader(device=name)
                self.assertEqual(raised.exception.errno, errno.EINVAL)
                ran = subprocess.run(
                    [os.environ["KESTREL_CTL"], "--device", name, "rf", "on"],
                    capture_output=True,
                    text=True,
                    timeout=30,
                )
                said = ran.stderr.split(" baud: ", 1)[1].strip()
                self.assertTrue(said.startswith("malformed URL: "), ran.stderr)
                self.assertIn(said, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
