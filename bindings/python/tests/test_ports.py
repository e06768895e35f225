"""kestrel.list_ports() against fake sysfs and /dev trees laid out as a kernel
does (the serial-base layout and the older one), held to the same expected
table as kestrelctl ports, and against this machine's own."""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kestrel import ports

TREE = Path(__file__).resolve().parents[3] / "tools" / "tests" / "fake_serial_tree"
EXPECTED = json.loads((TREE / "expected.json").read_text(encoding="utf-8"))["machines"]
CASES = [(m, layout) for m in ("pc", "board") for layout in ("serial-base", "direct")]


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
                got = [p.as_dict() for p in ports.list_ports()]
                self.assertEqual([d["name"] for d in got], [d["name"] for d in expected])
                for want, have in zip(expected, got):
                    with self.subTest(device=want["name"]):
                        self.assertEqual(have, want)
                self.assertEqual(ports.com_ports(), EXPECTED[machine]["com_ports"])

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
