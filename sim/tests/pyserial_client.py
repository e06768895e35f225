"""pyserial's own rfc2217:// client against kestrel-sim --listen, with
?ign_set_control as the man page says: it opens, sets its rate, and gets the
reader's exact reply. usage: pyserial_client.py KESTREL-SIM [EMULATOR...]"""

import subprocess
import sys

try:
    import serial
except ImportError:
    print("pyserial (Debian package python3-serial) is missing: skipped")
    sys.exit(77)

sim = subprocess.Popen(sys.argv[2:] + [sys.argv[1], "--listen", "rfc2217:0"],
                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
try:
    sim.stdout.readline()  # the pty
    url = sim.stdout.readline().strip()
    port = serial.serial_for_url(url + "?ign_set_control", baudrate=115200, timeout=5)
    port.write(b"~00250027\r")
    got = port.read(10)
    port.close()
    if got != b"~00000020\r":
        sys.exit(f"PowerOn over {url}?ign_set_control: got {got!r}, expected b'~00000020\\r'")
    print(f"{url}?ign_set_control: PowerOn answered {got!r}")
finally:
    sim.terminate()
    status = sim.wait(timeout=20)
if status != 0:
    sys.exit(f"kestrel-sim ended with {status} after SIGTERM")
