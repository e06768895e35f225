"""kestrel.list_ports() against fake sysfs and /dev trees laid out as a kernel
does (the serial-base layout and the older one), held to the same expected
table as kestrelctl ports; against trees of our own with what a kernel never
makes in them (FIFOs, huge attributes, bytes that are not UTF-8, folders that
cannot be read); and against this machine's own."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import pickle
import resource
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kestrel import ports
from support import SysTree

TREE = Path(__file__).resolve().parents[3] / "tools" / "tests" / "fake_serial_tree"
EXPECTED = json.loads((TREE / "expected.json").read_text(encoding="utf-8"))["machines"]
CASES = [(m, layout) for m in ("pc", "board") for layout in ("serial-base", "direct")]
# Read now: the tests take every KESTREL_ variable out of the environment.
KESTRELCTL = os.environ["KESTREL_CTL"]
LIBRARY = os.environ["KESTREL_LIBRARY"]


def without_kestrel_variables():
    return {k: v for k, v in os.environ.items() if not k.startswith("KESTREL_")}


class FakeTree:
    def __init__(self, machine, layout):
        self._dir = tempfile.TemporaryDirectory()
        self.sys = f"{self._dir.name}/sys"
        self.dev = f"{self._dir.name}/dev"
        subprocess.run(["bash", str(TREE / "make_tree.sh"), self._dir.name, machine, layout],
                       check=True)

    def environment(self, machine):
        env = without_kestrel_variables()
        env.update(EXPECTED[machine]["env"])
        env.update(KESTREL_SYS_ROOT=self.sys, KESTREL_DEV_ROOT=self.dev)
        return env

    def close(self):
        self._dir.cleanup()


class ListPortsOnFakeTrees(unittest.TestCase):
    def test_each_device_as_the_table_says(self):
        for machine, layout in CASES:
            tree = FakeTree(machine, layout)
            self.addCleanup(tree.close)
            with self.subTest(machine=machine, layout=layout), \
                    mock.patch.dict(os.environ, tree.environment(machine), clear=True):
                expected = json.loads(json.dumps(EXPECTED[machine]["devices"])
                                      .replace("@DEV@", tree.dev))
                listing = ports.list_ports()
                self.assertEqual(listing.unreadable, [])
                got = [p.as_dict() for p in listing]
                self.assertEqual([d["name"] for d in got], [d["name"] for d in expected])
                for want, have in zip(expected, got):
                    with self.subTest(device=want["name"]):
                        self.assertEqual(have, want)
                self.assertEqual(ports.com_ports(), EXPECTED[machine]["com_ports"])

    def test_the_json_is_kestrelctls_byte_for_byte(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Text a kernel would never make: bytes that are not UTF-8, control
            # characters, DEL; a link name with such bytes.
            hostile = SysTree(tmp)
            hostile.usb_tty(0, product=b'\xe2\x82|\xff "q" \\ \x08\x0c\n\r\t\x01\x1b[2J\x7f\n',
                            manufacturer=b"\xed\xa0\x80\xc0\xaf\n")
            os.symlink("../../ttyUSB0", os.fsencode(hostile.dev) + b"/serial/by-id/usb-\xfe\x7f-if00")
            # Attributes that are not what the kernel makes.
            usb = hostile.usb_tty(1)
            for name in ("product", "manufacturer", "serial"):
                (usb / name).unlink()
            os.mkfifo(usb / "product")
            (usb / "manufacturer").symlink_to("/dev/zero")
            with open(usb / "serial", "wb") as f:
                f.write(b"S" * 5000)
                f.truncate(200 * 1024 * 1024)
            trees = [("hostile text", hostile, {})]
            for machine, layout in CASES:
                tree = FakeTree(machine, layout)
                self.addCleanup(tree.close)
                trees.append((f"{machine} {layout}", tree, EXPECTED[machine]["env"]))
            for what, tree, com_env in trees:
                with self.subTest(what):
                    env = {**without_kestrel_variables(), **com_env,
                           "KESTREL_SYS_ROOT": str(tree.sys), "KESTREL_DEV_ROOT": str(tree.dev)}
                    ctl = subprocess.run([KESTRELCTL, "ports", "--json"], env=env, capture_output=True,
                                         timeout=30, preexec_fn=limited)
                    self.assertEqual(ctl.returncode, 0, ctl.stderr)
                    with mock.patch.dict(os.environ, env, clear=True):
                        mine = ports.list_ports().as_json()
                    self.assertEqual(mine.encode("utf-8") + b"\n", ctl.stdout)
                    json.loads(ctl.stdout)

    def test_roots_as_arguments_win_over_the_environment(self):
        tree = FakeTree("board", "direct")
        self.addCleanup(tree.close)
        env = without_kestrel_variables()
        env.update(KESTREL_SYS_ROOT="/nonexistent/sys", KESTREL_DEV_ROOT="/nonexistent/dev")
        with mock.patch.dict(os.environ, env, clear=True):
            got = ports.list_ports(sys_root=tree.sys + "/", dev_root=tree.dev + "/")
        self.assertEqual([(p.name, p.aliases) for p in got],
                         [("ttyAMA0", [tree.dev + "/serial1"]), ("ttyS0", [tree.dev + "/serial0"]),
                          ("ttyUSB0", []), ("ttyUSB1", [])])

    def test_sysfs_that_cannot_be_read_raises(self):
        with self.assertRaises(OSError):
            ports.list_ports(sys_root="/nonexistent/sys")


# A listing that reads without bound fails at this much address space instead
# of taking the machine's memory.
MEMORY_LIMIT = 1 << 30


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def listed(tree, timeout=20):
    """list_ports() of a SysTree, in a child process with a time and a memory
    limit, so that a listing that hangs or reads without end fails the test."""
    code = ("import pickle, sys\nfrom kestrel import ports\n"
            "sys.stdout.buffer.write(pickle.dumps(ports.list_ports(sys.argv[1], sys.argv[2])))\n")
    try:
        done = subprocess.run([sys.executable, "-c", code, str(tree.sys), str(tree.dev)], capture_output=True,
                              timeout=timeout, preexec_fn=limited)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"list_ports did not return within {timeout} s") from None
    if done.returncode != 0:
        raise AssertionError(f"list_ports failed: {done.stderr.decode(errors='replace')[-2000:]}")
    return pickle.loads(done.stdout)


class HostileTrees(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.tree = SysTree(tmp.name)
        env = without_kestrel_variables()
        patch = mock.patch.dict(os.environ, env, clear=True)
        patch.start()
        self.addCleanup(patch.stop)

    def test_attributes_that_are_not_regular_files_or_are_huge(self):
        def fifo(path):
            os.mkfifo(path)

        def huge(path):
            with open(path, "wb") as f:
                f.write(b"S" * 5000)
                f.truncate(200 * 1024 * 1024)  # sparse: no disk taken

        cases = [  # (what, attribute, how it is made, what the listing says)
            ("a FIFO", "product", fifo, None),
            ("a link to /dev/zero", "manufacturer", lambda p: p.symlink_to("/dev/zero"), None),
            ("a folder", "product", lambda p: p.mkdir(), None),
            ("200 MB", "serial", huge, "S" * 4096),
            ("missing", "product", lambda p: None, None),
        ]
        for n, (what, name, make, value) in enumerate(cases):
            with self.subTest(what):
                tree = SysTree(str(self.tmp / str(n)))
                usb = tree.usb_tty(0)
                (usb / name).unlink()
                make(usb / name)
                listing = listed(tree)
                self.assertEqual(getattr(listing[0].usb, name), value)
                self.assertEqual((listing[0].usb.vendor_id, listing[0].usb.product_id), ("0403", "6001"))
                self.assertEqual(listing.unreadable, [])  # an attribute, not a folder

    def test_text_that_is_not_utf8_or_holds_control_characters(self):
        self.tree.usb_tty(0, product=b'Caf\xc3\xa9 \xe2\x82|\xed\xa0\x80|\xff "q" \\ '
                                   b'\x08\x0c\n\r\t\x01\x1b[2J\x1f\x7f end\n')
        by_id = self.tree.dev / "serial" / "by-id"
        (by_id / "usb-FTDI-A00000-if00-port0").unlink()
        os.symlink("../../ttyUSB0", os.fsencode(by_id) + b"/usb-\xff\x1b-if00")
        listing = listed(self.tree)
        port = listing[0]
        # One U+FFFD for each byte that is not part of a valid sequence.
        self.assertEqual(port.usb.product, 'Caf\xe9 \ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd "q" \\ '
                                           '\b\f\n\r\t\x01\x1b[2J\x1f\x7f end')
        # The link's name stays a path that opens; the JSON gives U+FFFD for its byte.
        self.assertEqual(os.fsencode(port.by_id[0]), os.fsencode(by_id) + b"/usb-\xff\x1b-if00")
        dev, sys_ = str(self.tree.dev), str(self.tree.sys)
        self.assertEqual(listing.as_json().encode("utf-8"), (
            '{"command":"ports","devices":[{"name":"ttyUSB0","device":"' + dev + '/ttyUSB0",'
            '"by_id":["' + dev + '/serial/by-id/usb-\ufffd\\u001b-if00"],"aliases":[],'
            '"driver":"ftdi_sio","bus":"usb","usb":{"vendor_id":"0403","product_id":"6001",'
            '"manufacturer":"FTDI","product":"Caf\xe9 \ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd \\"q\\" \\\\ '
            '\\b\\f\\n\\r\\t\\u0001\\u001b[2J\\u001f\\u007f end","serial":"A00000"},'
            '"latency_timer_ms":16,"com":[],"console":false}],'
            '"com_ports":{"COM1":"/dev/ttyS0","COM2":"/dev/ttyS1","COM3":"/dev/ttyS2","COM4":"/dev/ttyS3",'
            '"COM5":"/dev/ttyS4","COM6":"/dev/ttyS5","COM7":"/dev/ttyS6","COM8":"/dev/ttyS7"},'
            '"unreadable":[]}').encode("utf-8"))
        self.assertNotIn(sys_, listing.as_json())
        self.assertEqual(json.loads(listing.as_json())["devices"][0]["usb"]["product"], port.usb.product)

    def test_folders_that_cannot_be_read_leave_out_only_what_is_in_them(self):
        for n in range(3):
            self.tree.usb_tty(n)
        # Copies that the other user can run, wherever the build tree is.
        shutil.copy(ports.__file__, self.tmp / "ports.py")
        shutil.copy(KESTRELCTL, self.tmp / "kestrelctl")
        shutil.copy(LIBRARY, self.tmp / "libkestrel.so.1")
        for path in [self.tmp, *self.tmp.rglob("*")]:
            if not path.is_symlink():
                path.chmod(0o755)
        by_id = self.tree.dev / "serial" / "by-id"
        hidden = self.tree.sys / "class" / "tty" / "ttyUSB1"  # its device folder
        by_id.chmod(0)
        hidden.resolve().chmod(0)
        code = ("import json, sys; sys.path.insert(0, sys.argv[1]); import ports\n"
                "found = ports.list_ports(sys.argv[2], sys.argv[3])\n"
                "print(json.dumps([[p.name, p.by_id] for p in found])); print(found.as_json())\n")
        user = {}
        if os.geteuid() == 0:  # root reads anything: list as nobody
            try:
                user = {"user": pwd.getpwnam("nobody").pw_uid}
            except KeyError:
                self.skipTest("no user 'nobody' to list as a user without root's access")
        env = {**without_kestrel_variables(), "LD_LIBRARY_PATH": str(self.tmp),
               "KESTREL_SYS_ROOT": str(self.tree.sys), "KESTREL_DEV_ROOT": str(self.tree.dev)}
        try:
            done = subprocess.run([sys.executable, "-c", code, str(self.tmp), str(self.tree.sys),
                                   str(self.tree.dev)], capture_output=True, text=True, timeout=60,
                                  cwd=self.tmp, env=env, **user)
        except PermissionError:
            self.skipTest("cannot start a process as 'nobody' here (no CAP_SETUID)")
        self.assertEqual(done.returncode, 0, done.stderr)
        names, document = done.stdout.splitlines()
        ctl = subprocess.run([str(self.tmp / "kestrelctl"), "ports", "--json"], capture_output=True,
                             text=True, timeout=60, cwd=self.tmp, env=env, **user)
        self.assertEqual((ctl.returncode, ctl.stdout), (0, document + "\n"), ctl.stderr)
        self.assertEqual(json.loads(names), [["ttyUSB0", []], ["ttyUSB2", []]])
        self.assertEqual(json.loads(document)["unreadable"], [
            {"path": str(by_id), "error": "Permission denied"},
            {"path": str(hidden), "error": "Permission denied"},
        ])


class ListPortsHere(unittest.TestCase):
    def test_runs_on_this_machine(self):
        with mock.patch.dict(os.environ, without_kestrel_variables(), clear=True):
            found = ports.list_ports()
        for p in found:
            self.assertEqual(p.device, "/dev/" + p.name)
            json.dumps(p.as_dict())

    def test_needs_neither_the_library_nor_the_rest_of_the_package(self):
        code = ("import importlib.util, sys\n"
                f"spec = importlib.util.spec_from_file_location('ports', {str(ports.__file__)!r})\n"
                "m = importlib.util.module_from_spec(spec)\n"
                "spec.loader.exec_module(m)\n"
                "m.list_ports()\n"
                "print(sorted(n for n in sys.modules if n.startswith('kestrel') or n == 'ctypes'))\n")
        env = without_kestrel_variables()
        env["KESTREL_LIBRARY"] = "/nonexistent/libkestrel.so.1"
        out = subprocess.run([sys.executable, "-c", code], env=env, check=True,
                             capture_output=True, text=True).stdout
        self.assertEqual(out, "[]\n")


if __name__ == "__main__":
    unittest.main()
