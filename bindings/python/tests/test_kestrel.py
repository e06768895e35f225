"""The Python binding against kestrel-sim: round trips, exceptions, argument
checks, the library's truncation rules through ctypes, and how the library is
found. CTest passes KESTREL_SIM, KESTREL_LIBRARY and KESTREL_HEADER."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import kestrel
from kestrel import _library

SIM = os.environ["KESTREL_SIM"]
PACKAGE = Path(kestrel.__file__).resolve().parent


class VirtualReader:
    """kestrel-sim as a child process; its log holds every frame on the wire."""

    def __init__(self, *args):
        self._dir = tempfile.TemporaryDirectory()
        self._log = Path(self._dir.name) / "frames.log"
        self._proc = subprocess.Popen([SIM, "--log", str(self._log), *args],
                                      stdout=subprocess.PIPE, text=True)
        self.path = self._proc.stdout.readline().strip()
        if not self.path:
            self.close()
            raise RuntimeError("kestrel-sim did not start")

    def received(self):
        """Each frame received, as the log writes it (CR shows as <0D>)."""
        if not self._log.exists():
            return []
        lines = self._log.read_text(encoding="ascii").splitlines()
        return [line[3:] for line in lines if line.startswith(">> ")]

    def close(self):
        self._proc.terminate()
        self._proc.wait(timeout=5)
        self._proc.stdout.close()
        self._dir.cleanup()


def frames(*texts):
    return [t + "<0D>" for t in texts]


class ReaderCase(unittest.TestCase):
    """A fresh reader as COM1 with the RF field on, and a Reader on it."""

    sim_args = ()

    def setUp(self):
        self.sim = VirtualReader(*self.sim_args)
        self.addCleanup(self.sim.close)
        os.environ["KESTREL_COM1"] = self.sim.path
        self.addCleanup(os.environ.pop, "KESTREL_COM1", None)
        self.r = kestrel.Reader(port=1, baud=9600)
        self.addCleanup(self.r.close)
        self.r.rf_on()

    def sent(self):
        """Frames since setUp's rf_on."""
        return self.sim.received()[1:]


class RoundTrips(ReaderCase):
    def test_reads_return_bytes_and_send_their_frames(self):
        cases = [
            (lambda: self.r.h4150_read(5), bytes([0x05, 0xFA, 0x45, 0xC5]), "~002202058B"),
            (self.r.h4150_sn, b"KEST", "~0022022088"),
            (self.r.h4150_id, bytes.fromhex("48411500"), "~0022022189"),
            (self.r.h4150_pw, bytes.fromhex("01FE41C1"), "~0022020187"),
            (self.r.h4150_cw, bytes.fromhex("02FD42C2"), "~0022020288"),
            (lambda: self.r.em4469_read(5), bytes.fromhex("446905F5"), "~003202058C"),
            (self.r.h4100_read, bytes.fromhex("12345678"), "~0028002A"),
            (lambda: self.r.eeprom_read(2, 0, 4), bytes.fromhex("10111213"), "~00310602000450"),
            (lambda: self.r.eeprom_read(5, 8, 0), b"", "~00310605080057"),
        ]
        for call, data, frame in cases:
            with self.subTest(frame=frame):
                got = call()
                self.assertIsInstance(got, bytes)
                self.assertEqual(got, data)
                self.assertEqual(self.sent()[-1], frame + "<0D>")

    def test_writes_read_back(self):
        r = self.r
        r.h4150_write(7, b"\x11\x22\x33\x44")
        self.assertEqual(r.h4150_read(7), b"\x11\x22\x33\x44")
        r.h4150_write_pw(b"\x01\x02\x03\x04")
        self.assertEqual(r.h4150_pw(), b"\x01\x02\x03\x04")
        r.h4150_write_cw(bytearray(b"\xA1\xB2\xC3\xD4"))
        self.assertEqual(r.h4150_cw(), b"\xA1\xB2\xC3\xD4")
        r.h4150_write_byte(5, 2, 0x77)
        self.assertEqual(r.h4150_read(5), bytes([0x05, 0xFA, 0x77, 0xC5]))
        r.h4150_write_buffer(9, b"abcdef")
        self.assertEqual(r.h4150_read_buffer(9, 6), b"abcdef")
        self.assertEqual(len(r.h4150_read_buffer(0, 116)), 116)
        r.em4469_write(6, b"\xCA\xFE\xBA\xBE")
        self.assertEqual(r.em4469_read(6), b"\xCA\xFE\xBA\xBE")
        r.eeprom_write(3, 2, b"\xAA\xBB")
        self.assertEqual(r.eeprom_read(3, 0, 8), bytes([24, 25, 0xAA, 0xBB, 28, 29, 30, 31]))

    def test_commands_without_data(self):
        r = self.r
        r.beep(0x1F)
        r.em4469_login(bytes.fromhex("7C2E9B41"))
        r.h4150_login(bytes(4))
        r.h4150_passwd(bytes(4), b"\x01\x02\x03\x04")
        r.h4150_login(b"\x01\x02\x03\x04")
        r.status()
        r.rf_off()
        self.assertEqual(self.sent(), frames(
            "~0027021FA2", "~0033087C2E9B41FF", "~00200800000000AA",
            "~002410000000000102030431", "~00200801020304B4", "~00260028", "~00260028"))

    def test_context_manager_closes_the_port(self):
        self.r.close()
        with kestrel.Reader(port=1) as r:
            self.assertGreaterEqual(r.handle, 0)
            r.h4100_read()
        self.assertEqual(r.handle, kestrel.NO_PORT)
        with kestrel.Reader(port=1):  # free again: the open is exclusive
            pass

    def test_hex_codec(self):
        self.assertEqual(kestrel.to_hex(b"\x05\xfa\x00"), "05FA00")
        self.assertEqual(kestrel.from_hex("05fA00"), b"\x05\xfa\x00")
        with self.assertRaisesRegex(ValueError, "AscToHex: result 1: a pair of characters"):
            kestrel.from_hex("0G")

    def test_hex_codec_longer_than_one_sixteen_bit_count(self):
        data = bytes(range(256)) * 300  # 76800 bytes: more than one call's count
        text = kestrel.to_hex(data)
        self.assertEqual(text, data.hex().upper())
        self.assertEqual(kestrel.from_hex(text), data)
        self.assertEqual(kestrel.from_hex(text.lower()), data)
        with self.assertRaises(ValueError):
            kestrel.from_hex(text + "0G")  # a bad pair after the first 65535 bytes


class Exceptions(ReaderCase):
    sim_args = ("--fault", "on=2 status=05; on=3 status=05; on=5 silent")

    def test_results_raise_reader_error_with_the_tables_message(self):
        with self.assertRaises(kestrel.ReaderError) as e:
            self.r.h4150_read(5)  # frame 2: the reader's own status comes back
        self.assertEqual((e.exception.operation, e.exception.code), ("rd_h4150_block", 5))
        self.assertEqual(e.exception.message,
                         "the reader refused the command; the result is its own status byte")
        self.assertEqual(str(e.exception), "rd_h4150_block: result 5: " + e.exception.message)

        with self.assertRaises(kestrel.ReaderError) as e:
            self.r.h4150_sn()  # frame 3: the fixed reads give 3 for any status
        self.assertEqual((e.exception.operation, e.exception.code), ("rdsn_h4150", 3))
        self.assertIn('the reply did not begin with "~"', e.exception.message)

        self.r.h4100_read()  # frame 4 is fine
        t0 = time.monotonic()
        with self.assertRaises(kestrel.ReaderError) as e:
            self.r.rf_off()  # frame 5: no reply
        self.assertGreater(time.monotonic() - t0, 0.8)
        self.assertEqual((e.exception.operation, e.exception.code), ("PowerOff", 1))
        self.assertIn("no reply came within 1000 ms", e.exception.message)

    def test_a_port_that_will_not_open(self):
        with self.assertRaises(kestrel.ReaderError) as e:
            kestrel.Reader(port=1)  # already open: exclusive
        self.assertEqual((e.exception.operation, e.exception.code), ("PortOpen", -13))
        with self.assertRaises(kestrel.ReaderError) as e:
            kestrel.Reader(port=2, device="/nonexistent/tty")
        self.assertEqual(e.exception.code, -13)
        self.assertEqual(os.environ.pop("KESTREL_COM2"), "/nonexistent/tty")


class ArgumentChecks(ReaderCase):
    def test_bad_arguments_raise_before_any_call(self):
        r = self.r
        four = b"\0" * 4
        value_errors = [
            (r.h4150_read, 2), (r.h4150_read, 32), (r.h4150_write, 1, four),
            (r.h4150_write, 5, b"\0" * 3), (r.h4150_write_pw, b"\0" * 5),
            (r.h4150_login, b"123"), (r.h4150_passwd, four, b"\0" * 5),
            (r.h4150_write_byte, 5, 4, 0), (r.h4150_write_byte, 5, 0, 256),
            (r.h4150_write_byte, 2, 0, 0), (r.h4150_read_buffer, 100, 17),
            (r.h4150_read_buffer, 0, 0), (r.h4150_read_buffer, 116, 1),
            (r.h4150_write_buffer, 100, b"\0" * 17), (r.h4150_write_buffer, 0, b""),
            (r.eeprom_read, 32, 0, 1), (r.eeprom_read, 0, 4, 5), (r.eeprom_read, 0, 9, 0),
            (r.eeprom_write, 0, 7, b"ab"), (r.em4469_read, 2), (r.em4469_read, 3),
            (r.em4469_read, 16), (r.em4469_write, 0, four), (r.em4469_write, 3, four),
            (r.beep, 256), (r.beep, -1), (r.beep, 0x1FF),
        ]
        type_errors = [(r.h4150_write, 5, "11223344"), (r.h4150_read, "5"), (r.beep, 1.0),
                       (r.beep, True), (r.em4469_login, None)]
        for error, cases in ((ValueError, value_errors), (TypeError, type_errors)):
            for method, *args in cases:
                with self.subTest(method=method.__name__, args=args):
                    with self.assertRaises(error):
                        method(*args)
        self.assertEqual(self.sent(), [])

    def test_bad_reader_arguments_open_nothing(self):
        for kwargs in ({"port": 0}, {"port": 9}, {"baud": 0}, {"baud": 2**32}, {"device": ""}):
            with self.subTest(**kwargs), self.assertRaises(ValueError):
                kestrel.Reader(**kwargs)
        self.r.close()
        with self.assertRaises(ValueError):
            self.r.h4100_read()  # closed


class RawFunctions(ReaderCase):
    """kestrel.lib passes wide values on; the library keeps only the low bits."""

    def test_wide_values_are_cut_by_the_library(self):
        lib, h = kestrel.lib, self.r.handle
        buf = (ctypes.c_uint8 * 8)()
        self.assertEqual(lib.dv_beep(h, 0x1FF), 0)
        self.assertEqual(lib.rd_h4150_block(h, 0x105, buf), 0)
        self.assertEqual(bytes(buf[:4]), bytes([0x05, 0xFA, 0x45, 0xC5]))
        self.assertEqual(lib.read_eep_buffer(h, 0x105, 0x100, 0x101, buf), 0)
        self.assertEqual(buf[0], 40)  # block 5, offset 0, count 1
        self.assertEqual(lib.write_h4150_buffer(h, 0x10004, 1, (ctypes.c_uint8 * 1)(0x99)), 0)
        self.assertEqual(self.sent(), frames(
            "~002702FFB7", "~002202058B", "~00310605000150",
            "~002202048A", "~00210A0499FB44C471"))
        self.assertEqual(self.r.h4150_read(4), bytes([0x99, 0xFB, 0x44, 0xC4]))

    def test_port_number_is_16_bit(self):
        self.r.close()
        handle = kestrel.lib.PortOpen(0x10000, 9600)  # COM1
        self.assertGreaterEqual(handle, 0)
        self.assertEqual(kestrel.lib.PortClose(handle), 0)
        self.assertEqual(kestrel.lib.PortClose(handle), 1)
        self.assertEqual(kestrel.lib.PortOpen(8, 9600), kestrel.NO_PORT)


class Declarations(unittest.TestCase):
    C_TYPES = {"int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "uint16_t": ctypes.c_uint16}

    def ctype(self, param):
        if "*" in param or "[" in param:
            return ctypes.c_char_p if re.search(r"\bchar\b", param) else ctypes.POINTER(ctypes.c_uint8)
        return self.C_TYPES[param.split()[-2] if param.startswith("const") else param.split()[0]]

    def test_every_export_is_declared_as_the_header_says(self):
        header = Path(os.environ["KESTREL_HEADER"]).read_text()
        declared = re.findall(r"KESTREL_API\s+(\w+)\s+(?:KESTREL_CALL\s+)?(\w+)\s*\(([^)]*)\)", header)
        self.assertEqual(len(declared), 27)
        self.assertEqual({name for _, name, _ in declared}, set(_library.SIGNATURES))
        for restype, name, params in declared:
            with self.subTest(name=name):
                fn = getattr(kestrel.lib, name)
                self.assertIs(fn.restype, self.C_TYPES[restype])
                self.assertEqual(fn.argtypes, [self.ctype(p.strip()) for p in params.split(",")])


class Finding(unittest.TestCase):
    def run_python(self, code, **env):
        full = {k: v for k, v in os.environ.items() if k != "KESTREL_LIBRARY"}
        full.update(env)
        return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)

    def test_order_of_places(self):
        built = os.environ["KESTREL_LIBRARY"]
        self.assertEqual(_library.candidates(), [built])
        os.environ.pop("KESTREL_LIBRARY")
        try:
            self.assertEqual(_library.candidates(), [str(PACKAGE / "libkestrel.so.1"), "libkestrel.so.1"])
        finally:
            os.environ["KESTREL_LIBRARY"] = built

    def test_beside_the_package_then_the_system_path(self):
        built = Path(os.environ["KESTREL_LIBRARY"])
        with tempfile.TemporaryDirectory() as tmp:
            copy = Path(tmp) / "kestrel"
            shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
            show = "import kestrel; print(kestrel.lib._name)"
            # Neither beside the package nor on the search path.
            failed = self.run_python(show, PYTHONPATH=tmp, LD_LIBRARY_PATH="")
            self.assertNotEqual(failed.returncode, 0)
            self.assertIn("cannot load the library", failed.stderr)
            # The system's search path.
            found = self.run_python(show, PYTHONPATH=tmp, LD_LIBRARY_PATH=str(built.parent))
            self.assertEqual(found.stdout.strip(), "libkestrel.so.1", found.stderr)
            # Beside the package first.
            (copy / "libkestrel.so.1").symlink_to(built)
            beside = self.run_python(show, PYTHONPATH=tmp, LD_LIBRARY_PATH="")
            self.assertEqual(beside.stdout.strip(), str(copy / "libkestrel.so.1"), beside.stderr)
            # An explicit choice is not second-guessed.
            wrong = self.run_python(show, PYTHONPATH=tmp, KESTREL_LIBRARY=str(Path(tmp) / "nope.so"))
            self.assertIn("nope.so (missing)", wrong.stderr)


if __name__ == "__main__":
    unittest.main()
