"""The package ships the library's result-code table (library/result_codes.tsv
in the source tree) as kestrel/result_codes.tsv; everything else is in
pyproject.toml."""

import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
TABLE = "result_codes.tsv"


class build_py_with_table(build_py):
    def run(self):
        super().run()
        target = Path(self.build_lib) / "kestrel" / TABLE
        for source in (HERE.parent.parent / "library" / TABLE, HERE / "kestrel" / TABLE):
            if source.is_file():
                self.mkpath(str(target.parent))
                shutil.copyfile(source, target)
                return
        raise SystemExit(f"kestrel: {TABLE} not found: build from the source tree (library/{TABLE})")


setup(cmdclass={"build_py": build_py_with_table})
