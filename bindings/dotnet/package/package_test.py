#!/usr/bin/env python3
"""The NuGet package as a user gets it: its contents, an install with nuget into an empty
folder from the build's package folder alone (offline), and a C# program built against the
installed assembly that reads and writes a tag in the virtual reader under Mono, loading the
package's own native library (no KESTREL_LIBRARY, nothing on the library path)."""

import argparse
import os
import shutil
import subprocess
import sys
import zipfile


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}\n{done.stdout}{done.stderr}")
    return done.stdout


def main():
    parser = argparse.ArgumentParser()
    for option in ("--package-dir", "--version", "--nuget", "--mcs", "--mono", "--sim", "--program", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    package = os.path.join(args.package_dir, f"Kestrel.{args.version}.nupkg")
    with open(os.path.join(args.package_dir, "runtimes.txt")) as f:
        runtimes = f.read().split()
    print("runtimes packed:", " ".join(runtimes))
    libraries = {"linux-x64": "libkestrel.so.1", "linux-arm64": "libkestrel.so.1", "linux-arm": "libkestrel.so.1",
                 "win-x64": "kestrel.dll", "win-x86": "kestrel.dll"}
    with zipfile.ZipFile(package) as z:
        names = set(z.namelist())
        nuspec = z.read("Kestrel.nuspec").decode()
    wanted = {"lib/net45/Kestrel.dll", "lib/net45/Kestrel.xml"}
    wanted |= {f"runtimes/{rid}/native/{libraries[rid]}" for rid in runtimes}
    problems = [f"missing from the package: {name}" for name in sorted(wanted - names)]
    extra = {n for n in names - wanted if n.startswith(("lib/", "runtimes/"))}
    problems += [f"not expected in the package: {name}" for name in sorted(extra)]
    if "linux-x64" not in runtimes:
        problems.append("the native build's library (linux-x64) is not packed")
    if f"<version>{args.version}</version>" not in nuspec or "<id>Kestrel</id>" not in nuspec:
        problems.append("the package's nuspec lacks its id or version")

    shutil.rmtree(args.work, ignore_errors=True)
    home, packages, app = (os.path.join(args.work, d) for d in ("home", "packages", "app"))
    for d in (home, packages, app):
        os.makedirs(d)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
           "LD_LIBRARY_PATH": "/nonexistent"}
    # Only the build's package folder as the source: nothing is fetched.
    run([args.nuget, "install", "Kestrel", "-Version", args.version, "-Source", args.package_dir,
         "-OutputDirectory", packages, "-NonInteractive"], env=env, cwd=args.work)
    installed = os.path.join(packages, f"Kestrel.{args.version}")
    assembly = os.path.join(installed, "lib", "net45", "Kestrel.dll")
    program = os.path.join(app, "TagRoundTrip.exe")
    run([args.mcs, "-sdk:4.5", "-nologo", "-warnaserror+", f"-r:{assembly}", f"-out:{program}", args.program],
        env=env)

    sim = subprocess.Popen([args.sim, "--log", os.path.join(args.work, "frames.log")], stdout=subprocess.PIPE,
                           text=True)
    try:
        device = sim.stdout.readline().strip()
        # The assembly stays in the package (MONO_PATH), so it finds the package's runtimes folder.
        output = run([args.mono, program, device], env={**env, "MONO_PATH": os.path.dirname(assembly)}, cwd=app)
    finally:
        sim.terminate()
        sim.wait(timeout=5)
        sim.stdout.close()
    print(output, end="")
    native = os.path.join(installed, "runtimes", "linux-x64", "native", "libkestrel.so.1")
    expected = ["word 7: CAFE8001", "refused: word", f"library: {native}"]
    if output.splitlines() != expected:
        problems.append(f"the program printed {output.splitlines()}, not {expected}")
    with open(os.path.join(args.work, "frames.log")) as f:
        frames = [line[3:].strip() for line in f if line.startswith(">> ")]
    # The first is the library's own: the probe that gets a fresh handle in step.
    if frames != ["~00310600000751<0D>", "~00250027<0D>", "~00210A07CAFE800173<0D>",
                  "~002202078D<0D>", "~00260028<0D>"]:
        problems.append(f"frames on the wire: {frames}")
    for problem in problems:
        print("FAIL:", problem)
    print(f"{'FAILED' if problems else 'passed'}: the package installed with nuget and used by a program")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
