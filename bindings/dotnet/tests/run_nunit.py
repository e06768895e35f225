#!/usr/bin/env python3
"""Runs one NUnit 2.6 fixture with nunit-console and prints the plain "N passed, N failed"
line (with the failures' names) that CI reads; the exit status is nunit-console's.

usage: run_nunit.py NUNIT_CONSOLE TESTS.dll FIXTURE WORK_DIR"""

import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET


def main():
    console, assembly, fixture, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    result = os.path.join(work, "TestResult.xml")
    # NUnit keeps its settings in Mono's registry under $HOME: a home of its own here.
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {**os.environ, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")}
    # -noshadow: the assembly is loaded where it is, so that it finds what lies beside it.
    process = subprocess.Popen([console, "-nologo", "-noshadow", "-labels", "-run=" + fixture,
                                "-xml=" + result, assembly], cwd=work, env=env)
    returncode = wait_for(process, result)
    passed, failed = [], []
    if finished(result):
        for case in ET.parse(result).iter("test-case"):
            if case.get("executed") != "True":
                continue
            (passed if case.get("success") == "True" else failed).append(case.get("name"))
    for name in failed:
        print("FAILED:", name)
    print(f"{len(passed)} passed, {len(failed)} failed")
    if returncode == 0 and (failed or not passed):
        return 1
    return returncode


def finished(result):
    """Whether nunit-console has written its whole result file."""
    try:
        return ET.parse(result).getroot().tag == "test-results"
    except (OSError, ET.ParseError):
        return False


def wait_for(process, result, grace=20, limit=240):
    """nunit-console's exit status. Mono sometimes hangs at exit after the results are
    written: once they are whole, it gets a grace period and is then ended, the results
    deciding."""
    written_at = None
    for elapsed in range(limit):
        try:
            return process.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
        if written_at is None and finished(result):
            written_at = elapsed
        if written_at is not None and elapsed - written_at >= grace:
            print("run_nunit: nunit-console did not exit after writing its results; ended")
            process.kill()
            process.wait()
            return 0
    process.kill()
    process.wait()
    print(f"run_nunit: nunit-console ran past {limit} s; ended")
    return 1


if __name__ == "__main__":
    sys.exit(main())
