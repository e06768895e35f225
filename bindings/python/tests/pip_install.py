"""pip install --no-build-isolation of bindings/python into a fresh virtual
environment made from Debian's python3 with --system-site-packages (so that it
sees python3-setuptools and python3-wheel), then `import kestrel` and a round
trip against kestrel-sim with KESTREL_LIBRARY at the build's library.

The package is built from a copy of the source tree's two folders it needs, so
the run leaves nothing in the source tree. Argument: a folder to work in (each
run takes a fresh folder of its own there, removed when the run passes)."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

source = Path(os.environ["KESTREL_SOURCE_DIR"])
python3 = os.environ.get("KESTREL_PYTHON3", "/usr/bin/python3")

Path(sys.argv[1]).mkdir(parents=True, exist_ok=True)
work = Path(tempfile.mkdtemp(prefix="run-", dir=sys.argv[1]))
tree = work / "tree"
shutil.copytree(source / "bindings" / "python", tree / "bindings" / "python",
                ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info", "tests"))
(tree / "library").mkdir()
shutil.copy(source / "library" / "result_codes.tsv", tree / "library")

# Nothing from the user's set-up: no pip config, no cache, no index.
env = {"PATH": "/usr/bin:/bin", "HOME": str(work), "PIP_CONFIG_FILE": os.devnull,
       "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_INPUT": "1", "PYTHONDONTWRITEBYTECODE": "1"}


def run(*command, **extra):
    print("+", " ".join(map(str, command)), flush=True)
    done = subprocess.run(list(map(str, command)), env={**env, **extra}, cwd=work,
                          capture_output=True, text=True, timeout=240)
    sys.stdout.write(done.stdout)
    sys.stdout.write(done.stderr)
    if done.returncode != 0:
        sys.exit(f"failed with exit status {done.returncode}")
    return done.stdout


venv = work / "venv"
run(python3, "-m", "venv", "--system-site-packages", venv)
run(venv / "bin" / "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir",
    tree / "bindings" / "python")

check = r"""
import os, subprocess, sys
from pathlib import Path
import kestrel

package = Path(kestrel.__file__).resolve().parent
assert package.is_relative_to(Path(sys.prefix).resolve()), package  # the venv's copy, not another
assert (package / "py.typed").is_file()
table = Path(os.environ["TABLE"]).read_bytes()
assert (package / "result_codes.tsv").read_bytes() == table, "result_codes.tsv differs"
assert kestrel.__version__ == os.environ["KESTREL_VERSION"], kestrel.__version__

sim = subprocess.Popen([os.environ["KESTREL_SIM"]], stdout=subprocess.PIPE, text=True)
try:
    device = sim.stdout.readline().strip()
    with kestrel.Reader(port=1, device=device) as r:
        r.rf_on()
        assert r.h4150_read(5) == bytes([0x05, 0xFA, 0x45, 0xC5])
        r.h4150_write(7, b"\x11\x22\x33\x44")
        assert r.h4150_read(7) == b"\x11\x22\x33\x44"
        try:
            r.em4469_read(3)
        except ValueError:
            pass
        else:
            raise AssertionError("block 3 was not refused")
    print("round trip through", package)
finally:
    sim.terminate()
    sim.wait(timeout=5)
"""
out = run(venv / "bin" / "python", "-c", check, KESTREL_LIBRARY=os.environ["KESTREL_LIBRARY"],
          KESTREL_SIM=os.environ["KESTREL_SIM"], KESTREL_VERSION=os.environ["KESTREL_VERSION"],
          TABLE=str(source / "library" / "result_codes.tsv"))
if "round trip through" not in out:
    sys.exit("the round trip did not finish")
shutil.rmtree(work)
print("pip install: ok")
