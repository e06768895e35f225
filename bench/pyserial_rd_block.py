#!/usr/bin/env python3
"""rd_h4150_block's exchange for word 5, written with pyserial: the benchmark's
comparison. Usage: pyserial_rd_block.py DEVICE COUNT; prints the wall and CPU
nanoseconds per exchange. DEVICE may be a pyserial URL (socket://HOST:PORT).
The reader's RF field must already be on."""
import sys
import time

import serial

FRAME = b"~002202058B\r"
REPLY_START = b"~00000805FA45C5"  # status 00, word 5 of the sample tag


def main():
    device, count = sys.argv[1], int(sys.argv[2])
    with serial.serial_for_url(device, 9600, timeout=1.0, inter_byte_timeout=0.1) as port:

        def exchange():
            port.write(FRAME)
            reply = port.read(18)
            if len(reply) != 18 or not reply.startswith(REPLY_START):
                sys.exit("pyserial_rd_block: unexpected reply %r" % reply)

        for _ in range(max(count // 10, 10)):  # warm-up
            exchange()
        start, cpu = time.perf_counter_ns(), time.process_time_ns()
        for _ in range(count):
            exchange()
        elapsed, cpu = time.perf_counter_ns() - start, time.process_time_ns() - cpu
    print(elapsed / count, cpu / count)


if __name__ == "__main__":
    main()
