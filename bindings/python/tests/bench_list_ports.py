"""How long kestrel.list_ports() takes for a machine with many serial ports (a
usb-serial tty each, with its by-id link): the listing must stay linear.

    PYTHONPATH=build/bindings/python:bindings/python/tests \
        python3 bindings/python/tests/bench_list_ports.py [COUNT...]
"""

import sys
import tempfile
import time

from kestrel import ports
from support import SysTree


def main() -> None:
    for count in [int(a) for a in sys.argv[1:]] or [500, 2000]:
        with tempfile.TemporaryDirectory() as root:
            tree = SysTree(root)
            for n in range(count):
                tree.usb_tty(n)
            start = time.perf_counter()
            found = ports.list_ports(sys_root=str(tree.sys), dev_root=str(tree.dev))
            elapsed = time.perf_counter() - start
            assert len(found) == count and all(p.by_id for p in found), "wrong listing"
            print(f"list_ports  {count:5d} ttys  {elapsed * 1000:8.1f} ms")


if __name__ == "__main__":
    main()
