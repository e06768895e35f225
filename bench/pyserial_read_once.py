#!/usr/bin/env python3
"""The smallest pyserial program that reads word 5 once: open, one exchange,
close. The benchmark times it as a whole process beside kestrelctl doing the
same. Usage: pyserial_read_once.py DEVICE; exit status 0 when the word came."""
import sys

import serial

with serial.serial_for_url(sys.argv[1], 9600, timeout=1.0, inter_byte_timeout=0.1) as port:
    port.write(b"~002202058B\r")
    sys.exit(0 if port.read(18).startswith(b"~00000805FA45C5") else 1)
