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
    done = subprocess.run([console, "-nologo", "-noshadow", "-labels", "-run=" + fixture,
                           "-xml=" + result, assembly], cwd=work, env=env)
    passed, failed = [], []
    if os.path.exists(result):
        for case in ET.parse(result).iter("test-case"):
            if case.get("executed") != "True":
                continue
            (passed if case.get("success") == "True" else failed).append(case.get("name"))
    for name in failed:
        print("FAILED:", name)
    print(f"{len(passed)} passed, {len(failed)} failed")
    if done.returncode == 0 and (failed or not passed):
        return 1
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
