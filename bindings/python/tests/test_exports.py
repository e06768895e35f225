"""The binding declares exactly the library's exports. Needs KESTREL_EXPORTS:
the names made from library/exports.txt, one a line."""

import os
import unittest
from pathlib import Path

from kestrel import _library


class Exports(unittest.TestCase):
    def test_signatures_name_exactly_the_exports(self):
        names = Path(os.environ["KESTREL_EXPORTS"]).read_text().split()
        self.assertEqual(len(names), len(set(names)))
        self.assertEqual(set(_library.SIGNATURES), set(names))


if __name__ == "__main__":
    unittest.main()
