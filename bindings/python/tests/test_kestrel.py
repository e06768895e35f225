"""The Python binding against kestrel-sim: round trips, exceptions, argument
checks, the library's truncation rules through ctypes, what mirrors the
library's header and table, and how the library is found. CTest passes
KESTREL_SIM, KESTREL_LIBRARY, KESTREL_HEADER, KESTREL_RESULT_CODES and
KESTREL_VERSION."""

import ctypes
import errno
import os
import pickle
import pwd
import pydoc
import re
import shutil
import subprocess
import sys
import tempfile
import time
import typing
import unittest
from pathlib import Path

import kestrel
from kestrel import _library
from support import SIM, VirtualReader  # noqa: F401

PACKAGE = Path(kestrel.__file__).resolve().parent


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
        # The reader's log hides passwords and their checksums, as the trace does.
        self.assertEqual(self.sent(), frames(
            "~0027021FA2", "~003308**********", "~002008**********",
            "~002410******************", "~002008**********", "~00260028", "~00260028"))

    def test_context_manager_closes_the_port(self):
        self.r.close()
        with kestrel.Reader(port=1) as r:
            self.assertGreaterEqual(r.handle, 0)
            self.assertTrue(r.is_open)
            self.assertEqual(repr(r), f"<kestrel.Reader COM1 {self.sim.path!r} 9600 baud, open, handle {r.handle}>")
            r.h4100_read()
        self.assertEqual(r.handle, kestrel.NO_PORT)
        self.assertFalse(r.is_open)
        self.assertEqual(repr(r), f"<kestrel.Reader COM1 {self.sim.path!r} 9600 baud, closed>")
        r.close()  # a second close does nothing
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
        self.assertEqual(str(e.exception), "rd_h4150_block: result 5: the reader refused")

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


class WhyACallFailed(unittest.TestCase):
    """ReaderError carries the errno the failed call left, and the one reason
    the library's table gives for it."""

    def test_each_failure_names_its_one_cause(self):
        h4100 = lambda r: r.h4100_read()  # noqa: E731

        def after_the_hang_up(r):
            # The reader hangs up after its reply to frame 2; whether that
            # reply is still read first is the scheduler's choice.
            try:
                r.h4100_read()
            except kestrel.ReaderError:
                pass
            r.h4100_read()

        cases = [  # (fault on the frame after rf_on, call, operation, errno, reason)
            ("silent", h4100, "read_h4100", errno.ETIMEDOUT, "no reply within 1000 ms"),
            ("cut=10", h4100, "read_h4100", errno.EPROTO, "the reply was cut short"),
            ("corrupt=8", h4100, "read_h4100", errno.EBADMSG, "the reply was spoiled"),
            ("status=05", lambda r: r.h4150_read(5), "rd_h4150_block", errno.EPERM, "the reader refused"),
            ("status=01", lambda r: r.em4469_login(bytes(4)), "Em4469_Login", errno.EPERM,
             "the reader refused: wrong password"),
            ("status=01", lambda r: r.h4150_login(bytes(4)), "csc_h4150", errno.EPERM,
             "the reader refused: wrong password"),
            ("hangup", after_the_hang_up, "read_h4100", errno.EIO, "the line hung up"),
        ]
        for fault, call, operation, err, reason in cases:
            with self.subTest(fault=fault, operation=operation):
                sim = VirtualReader("--fault", "on=2 " + fault)
                self.addCleanup(sim.close)
                with kestrel.Reader(port=1, device=sim.path) as r:
                    r.rf_on()
                    with self.assertRaises(kestrel.ReaderError) as e:
                        call(r)
                got = e.exception
                self.assertEqual((got.operation, got.errno, got.reason), (operation, err, reason))
                self.assertEqual(str(got), f"{operation}: result {got.code}: {reason}")
                self.assertEqual(got.message, kestrel.meaning(operation, got.code))
                self.assertEqual(got.reader_lost, err == errno.EIO)

    def test_the_reason_of_an_errno(self):
        cases = [  # (operation, code, errno, reason, str)
            ("rd_h4150_block", 1, 0, None,
             "rd_h4150_block: result 1: " + kestrel.meaning("rd_h4150_block", 1)),
            ("read_h4100", 1, errno.ETIMEDOUT, "no reply within 1000 ms",
             "read_h4100: result 1: no reply within 1000 ms"),
            ("csc_h4150", 3, errno.EPERM, "the reader refused: wrong password",
             "csc_h4150: result 3: the reader refused: wrong password"),
            ("read_h4100", 3, errno.EPERM, "the reader refused", "read_h4100: result 3: the reader refused"),
            ("read_h4100", 1, errno.ENOSPC, os.strerror(errno.ENOSPC),
             "read_h4100: result 1: " + os.strerror(errno.ENOSPC)),
        ]
        for operation, code, err, reason, text in cases:
            with self.subTest(operation=operation, errno=err):
                e = kestrel.ReaderError(operation, code, err)
                self.assertEqual((e.errno, e.reason, str(e)), (err, reason, text))
                copy = pickle.loads(pickle.dumps(e))
                self.assertEqual((copy.operation, copy.code, copy.errno, str(copy)),
                                 (operation, code, err, text))
        lost = {errno.EIO, errno.ENXIO, errno.ENODEV, errno.ECONNRESET, errno.EPIPE, errno.EBADF}
        self.assertEqual(kestrel.LOST_READER, lost)
        for err in lost | {0, errno.ETIMEDOUT, errno.EPERM, errno.EBADMSG}:
            self.assertEqual(kestrel.ReaderError("read_h4100", 1, err).reader_lost, err in lost)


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


class OpenFailures(unittest.TestCase):
    """A failed open raises OSError carrying the errno that PortOpen left."""

    def setUp(self):
        self.sim = VirtualReader()
        self.addCleanup(self.sim.close)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)

    def test_each_cause_raises_its_os_error(self):
        plain = self.tmp / "plain-file"
        plain.write_bytes(b"")
        holder = kestrel.Reader(port=1, device=self.sim.path)
        self.addCleanup(holder.close)
        cases = [
            ("/nonexistent/tty", FileNotFoundError, {errno.ENOENT}),
            (str(plain), OSError, {errno.ENOTTY}),
            (self.sim.path, OSError, {errno.EWOULDBLOCK, errno.EBUSY}),  # held by holder
        ]
        for device, kind, errnos in cases:
            with self.subTest(device=device):
                with self.assertRaises(kind) as e:
                    kestrel.Reader(port=2, device=device)
                self.assertIn(e.exception.errno, errnos)
                self.assertEqual(e.exception.filename, device)
                self.assertIn("(COM2 at 9600 baud)", e.exception.strerror)
        self.assertEqual(len(self.sim.received()), 0)

    def test_permission_denied(self):
        device = self.tmp / "no-access"
        device.write_bytes(b"")
        device.chmod(0o600)
        if os.geteuid() != 0:
            with self.assertRaises(PermissionError) as e:
                kestrel.Reader(port=2, device=device)
            self.assertIn("dialout", e.exception.strerror)
            return
        # As root every open is allowed: try it as nobody, with a copy of the
        # package and the library that nobody can read.
        try:
            nobody = pwd.getpwnam("nobody").pw_uid
        except KeyError:
            self.skipTest("no user 'nobody' to open the device as a non-root user")
        shutil.copytree(PACKAGE, self.tmp / "kestrel", ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
        shutil.copy(os.environ["KESTREL_LIBRARY"], self.tmp / "libkestrel.so.1")
        for path in [self.tmp, *self.tmp.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)
        device.chmod(0o600)
        code = ("import kestrel, sys\n"
                "try:\n    kestrel.Reader(port=2, device=sys.argv[1])\n"
                "except PermissionError as e:\n    print(e.errno, e.filename); print(e.strerror)\n")
        env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(self.tmp), "PYTHONDONTWRITEBYTECODE": "1",
               "KESTREL_LIBRARY": str(self.tmp / "libkestrel.so.1")}
        try:
            done = subprocess.run([sys.executable, "-c", code, str(device)], env=env, user=nobody,
                                  capture_output=True, text=True, timeout=60, cwd=self.tmp)
        except PermissionError:
            self.skipTest("cannot start a process as 'nobody' here (no CAP_SETUID)")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], f"{errno.EACCES} {device}", done.stderr)
        self.assertIn("dialout", lines[1])


class Mirrors(unittest.TestCase):
    """What the package repeats from the library's sources is what they say."""

    def test_result_code_table_is_the_librarys(self):
        library_table = Path(os.environ["KESTREL_RESULT_CODES"])
        self.assertEqual(kestrel.result_codes.TABLE.read_bytes(), library_table.read_bytes())

    def test_ranges_are_the_headers(self):
        header = Path(os.environ["KESTREL_HEADER"]).read_text()
        defined = dict(re.findall(r"^#define KESTREL_(\w+)\s+\(?(-?\d+)\)?", header, re.M))
        if set(defined) <= {"NO_PORT"}:
            self.skipTest("kestrel.h publishes no ranges yet (KESTREL_PORT_COUNT and the rest)")
        # Every constant of the package is the header's; every range the
        # header publishes is in the package.
        ranges = {name for name in defined if name.startswith(("PORT_", "H4150_", "EM4469_", "EEPROM_"))}
        constants = [name for name in kestrel.ranges.__all__ if name.isupper()]
        self.assertEqual(ranges - set(constants), set(), "not mirrored")
        for name in constants:
            with self.subTest(name=name):
                self.assertIn(name, defined)
                self.assertEqual(getattr(kestrel, name), int(defined[name]))

    def test_em4469_block_rule_is_the_headers(self):
        # The header's own inline functions, compiled here, against the
        # package's, for every block a call can name and some it cannot.
        blocks = [*range(1024), 2**31, 2**32 - 1]
        program = r"""
            #include <stdio.h>
            #include "kestrel.h"
            int main(void) {
                unsigned b;
                while (scanf("%u", &b) == 1)
                    printf("%u %d %d\n", b, kestrel_em4469_readable(b) ? 1 : 0,
                           kestrel_em4469_writable(b) ? 1 : 0);
                return 0;
            }
            """
        with tempfile.TemporaryDirectory() as tmp:
            source, binary = Path(tmp) / "rule.c", Path(tmp) / "rule"
            source.write_text(program)
            include = Path(os.environ["KESTREL_HEADER"]).parent
            compile_it = [os.environ["KESTREL_CC"], "-std=c99", "-Wall", "-Werror", "-I", str(include),
                          str(source), "-o", str(binary)]
            built = subprocess.run(compile_it, capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stderr)
            lines = subprocess.run([str(binary)], input=" ".join(map(str, blocks)), check=True,
                                   capture_output=True, text=True).stdout
        header = [tuple(int(f) for f in line.split()) for line in lines.splitlines()]
        package = [(b, int(kestrel.em4469_readable(b)), int(kestrel.em4469_writable(b))) for b in blocks]
        self.assertEqual(package, header)
        self.assertEqual([b for b, readable, _ in package if readable], [0, 1, *range(4, 16)])

    def test_version_is_the_projects(self):
        self.assertEqual(kestrel.__version__, os.environ["KESTREL_VERSION"])


class Documentation(unittest.TestCase):
    def test_every_public_name_has_its_own_docstring(self):
        members = [(name, getattr(kestrel.Reader, name)) for name in vars(kestrel.Reader)
                   if not name.startswith("_")]
        members += [(name, getattr(kestrel, name))
                    for name in ("to_hex", "from_hex", "meaning", "describe", "reason")]
        for name, member in members:
            with self.subTest(name=name):
                self.assertTrue((member.__doc__ or "").strip(), f"{name} has no docstring")
        text = pydoc.render_doc(kestrel.Reader, renderer=pydoc.plaintext)
        self.assertIn("Switch the reader's RF field on (PowerOn)", text)
        self.assertIn("User word 3..31 as 4 bytes (rd_h4150_block)", text)
        self.assertNotIn("---- reader control", text)  # no section comment taken for a docstring

    def test_typed(self):
        self.assertTrue((PACKAGE / "py.typed").is_file())
        hints = typing.get_type_hints(kestrel.Reader.h4150_read)
        self.assertEqual(hints, {"word": int, "return": bytes})


def loaded_from(stdout):
    """The files of the library mapped into the child (its maps lines after the first)."""
    return {line.split()[-1] for line in stdout.splitlines()[1:]}


class Finding(unittest.TestCase):
    """Where the library comes from is set by KESTREL_LIBRARY, the package's
    folder and LD_LIBRARY_PATH here, so a kestrel installed on the machine
    changes nothing."""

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
        built = Path(os.environ["KESTREL_LIBRARY"]).resolve()
        show = ("import kestrel; print(kestrel.lib._name)\n"
                "print(*[l.strip() for l in open('/proc/self/maps') if 'libkestrel' in l], sep='\\n')")
        with tempfile.TemporaryDirectory() as tmp:
            copy = Path(tmp) / "kestrel"
            shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
            # The system's search path, which LD_LIBRARY_PATH leads.
            found = self.run_python(show, PYTHONPATH=tmp, LD_LIBRARY_PATH=str(built.parent))
            self.assertEqual(found.stdout.splitlines()[0], "libkestrel.so.1", found.stderr)
            self.assertEqual(loaded_from(found.stdout), {str(built)})
            # Beside the package first.
            other = Path(tmp) / "elsewhere"
            other.mkdir()
            (copy / "libkestrel.so.1").symlink_to(built)
            beside = self.run_python(show, PYTHONPATH=tmp, LD_LIBRARY_PATH=str(other))
            self.assertEqual(beside.stdout.splitlines()[0], str(copy / "libkestrel.so.1"), beside.stderr)
            self.assertEqual(loaded_from(beside.stdout), {str(built)})

    def test_an_explicit_choice_is_not_second_guessed(self):
        with tempfile.TemporaryDirectory() as tmp:
            missing = str(Path(tmp) / "nope.so")
            wrong = self.run_python("import kestrel; kestrel.lib", KESTREL_LIBRARY=missing)
            self.assertNotEqual(wrong.returncode, 0)
            self.assertIn(f"cannot load the library; tried {missing} (missing)\n", wrong.stderr)

    def test_a_library_that_is_not_kestrel(self):
        code = """if True:
            import kestrel
            for call in (lambda: kestrel.lib, lambda: kestrel.Reader(port=1)):
                try:
                    call()
                except OSError as e:
                    print(type(e).__name__, e)
            """
        for library in ("libc.so.6", "libm.so.6"):
            with self.subTest(library=library):
                done = self.run_python(code, KESTREL_LIBRARY=library)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines(), [
                    f"OSError kestrel: {library} was loaded but is not libkestrel: it has no PortOpen "
                    "(and 26 more of the 27 functions)"] * 2)

    def test_a_source_checkout_finds_the_librarys_table(self):
        code = """if True:
            import errno, kestrel
            print(kestrel.result_codes.TABLE)
            print(kestrel.ReaderError("read_h4100", 1, errno.ETIMEDOUT))
            print(kestrel.ReaderError("read_h4100", 1))
            """
        source = Path(os.environ["KESTREL_SOURCE_DIR"])
        done = self.run_python(code, PYTHONPATH=str(source / "bindings" / "python"),
                               PYTHONDONTWRITEBYTECODE="1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            str(source / "library" / "result_codes.tsv"),
            "read_h4100: result 1: no reply within 1000 ms",
            "read_h4100: result 1: " + kestrel.meaning("read_h4100", 1)])
        # The package alone, with no table beside it or in a checkout around
        # it: the import says so, not the first error.
        with tempfile.TemporaryDirectory() as tmp:
            alone = Path(tmp) / "bindings" / "python"
            shutil.copytree(PACKAGE, alone / "kestrel",
                            ignore=shutil.ignore_patterns("__pycache__", "*.so*", "result_codes.tsv"))
            done = self.run_python(code, PYTHONPATH=str(alone))
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, "")
        self.assertIn(f"ImportError: kestrel: the result-code table result_codes.tsv is neither in the "
                      f"package ({alone / 'kestrel' / 'result_codes.tsv'}) nor in a source checkout "
                      f"({Path(tmp) / 'library' / 'result_codes.tsv'})", done.stderr)

    def test_import_needs_no_library_until_a_call(self):
        code = """if True:
            import kestrel, pydoc
            pydoc.render_doc(kestrel.Reader)
            kestrel.meaning("PortOpen", -13)
            for call in (lambda: kestrel.lib, lambda: kestrel.Reader(port=1), lambda: kestrel.to_hex(b"1")):
                try:
                    call()
                except OSError as e:
                    print("OSError:", e)
            """
        with tempfile.TemporaryDirectory() as tmp:
            missing = str(Path(tmp) / "nope.so")
            done = self.run_python(code, KESTREL_LIBRARY=missing)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.splitlines(),
                             [f"OSError: kestrel: cannot load the library; tried {missing} (missing)"] * 3)


if __name__ == "__main__":
    unittest.main()
