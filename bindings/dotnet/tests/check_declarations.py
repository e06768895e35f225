#!/usr/bin/env python3
"""The assembly's declarations of the exports, as it reports them by reflection
(KestrelProbe.exe declarations), against the library's own sources and, for a
Windows build, the DLL itself:

- the names are exactly those of library/exports.txt;
- every one is stdcall (32-bit Windows' convention; ignored elsewhere), and its
  parameters on 32-bit x86 take the bytes the list gives (the @N of the name);
- its result and parameter types are those of kestrel.h;
- the EM4469 block rule is the header's (its inline functions, compiled with --cc);
- with --dll: the DLL's export table holds every name, undecorated, and on a
  32-bit DLL every return of each function pops the list's N bytes (ret $N), as
  a __stdcall function of that signature does.

usage: check_declarations.py --mono MONO --probe KestrelProbe.exe --exports exports.txt
           --header kestrel.h [--cc CC] [--dll DLL --objdump OBJDUMP --bits 32|64]"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# kestrel.h's types as the assembly declares them.
SCALARS = {"int32_t": "Int32", "uint32_t": "UInt32", "uint16_t": "UInt16"}

failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def probe(args, mode, text=None):
    return subprocess.run([args.mono, args.probe, mode], input=text, capture_output=True, text=True,
                          check=True).stdout


def header_type(param):
    param = param.strip()
    if "*" in param or "[" in param:
        # The only text the library reads is AscToHex's source; everything else is bytes.
        return "string" if re.match(r"const\s+char\s*\*", param) else "byte[]"
    return SCALARS[param.split()[0]]


def check_declarations(args):
    declared = {}
    for line in probe(args, "declarations").splitlines():
        name, convention, result, params = (line.split(" ") + [""])[:4]
        declared[name] = (convention, result, [p for p in params.split(",") if p])
    exports = {}
    with open(args.exports) as f:
        for line in f:
            if re.match(r"^[A-Za-z_]", line):
                name, size = line.split()
                exports[name] = int(size)
    if set(declared) != set(exports):
        fail(f"declared but not exported: {sorted(set(declared) - set(exports))}; "
             f"exported but not declared: {sorted(set(exports) - set(declared))}")
    with open(args.header) as f:
        header = f.read()
    in_header = {name: (SCALARS[result], [header_type(p) for p in params.split(",")])
                 for result, name, params in re.findall(
                     r"KESTREL_API\s+(\w+)\s+KESTREL_CALL\s+(\w+)\s*\(([^)]*)\)", header)}
    if len(in_header) != len(exports):
        fail(f"kestrel.h declares {len(in_header)} functions, the export list {len(exports)}")
    for name, (convention, result, params) in sorted(declared.items()):
        if convention != "StdCall":
            fail(f"{name}: declared {convention}, not StdCall")
        # Every parameter is 4 bytes on 32-bit x86: the integers and the pointers alike.
        if name in exports and 4 * len(params) != exports[name]:
            fail(f"{name}: {4 * len(params)} bytes of parameters on 32-bit x86, the export list says "
                 f"{exports[name]}")
        if name in in_header and (result, params) != in_header[name]:
            fail(f"{name}: declared {result}({', '.join(params)}), kestrel.h says "
                 f"{in_header[name][0]}({', '.join(in_header[name][1])})")
    print(f"{len(declared)} declarations against the export list and kestrel.h")
    return exports


def check_em4469_rule(args):
    blocks = [*range(1024), 2**31 - 1, 2**31, 2**32 - 1]
    program = r"""
        #include <stdio.h>
        #include "kestrel.h"
        int main(void) {
            unsigned b;
            while (scanf("%u", &b) == 1)
                printf("%u %d %d\n", b, kestrel_em4469_readable(b) ? 1 : 0, kestrel_em4469_writable(b) ? 1 : 0);
            return 0;
        }
        """
    with tempfile.TemporaryDirectory() as tmp:
        source, binary = os.path.join(tmp, "rule.c"), os.path.join(tmp, "rule")
        with open(source, "w") as f:
            f.write(program)
        subprocess.run([args.cc, "-std=c99", "-Wall", "-Werror", "-I", os.path.dirname(args.header), source,
                        "-o", binary], check=True)
        text = " ".join(map(str, blocks))
        header = subprocess.run([binary], input=text, capture_output=True, text=True, check=True).stdout
    # Blocks the assembly cannot name (above int.MaxValue) are refused there; the header
    # refuses them too.
    if probe(args, "em4469", text) != header:
        fail("the EM4469 block rule differs from kestrel.h's")
    else:
        print(f"the EM4469 block rule is kestrel.h's for {len(blocks)} block numbers")


def check_dll(args, exports):
    table = subprocess.run([args.objdump, "-p", args.dll], capture_output=True, text=True, check=True).stdout
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table.split("[Ordinal/Name Pointer] Table")[-1].split("\n\n")[0],
                       re.M)
    missing = sorted(set(exports) - set(names))
    if missing:
        fail(f"{args.dll} lacks the exports {missing}")
    decorated = sorted(n for n in names if "@" in n)
    if decorated:
        fail(f"{args.dll} exports decorated names {decorated}")
    print(f"{args.dll}: {len(set(exports) & set(names))} of the {len(exports)} declared entry points in its "
          "export table, undecorated")
    if args.bits != 32:
        return
    # Each export's address: the name table's index i is the ordinal table's (base + i) entry.
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", table, re.M).group(1), 16)
    rva_of = dict((int(o), int(rva, 16)) for o, rva in re.findall(
        r"^\s*\[\s*\d+\]\s+\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)\s+Export RVA", table, re.M))
    ordinals = re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)$",
                          table.split("[Ordinal/Name Pointer] Table")[-1].split("\n\n")[0], re.M)
    checked = 0
    for index, name in ordinals:
        if name not in exports:
            continue
        start = base + rva_of[int(index) + 1]
        listing = subprocess.run([args.objdump, "-d", "--no-show-raw-insn", f"--start-address={start:#x}",
                                  f"--stop-address={start + 0x4000:#x}", args.dll],
                                 capture_output=True, text=True, check=True).stdout
        labels = re.findall(r"^[0-9a-f]+ <([^>]+)>:$", listing, re.M)
        # The function's own code: up to the next function's label.
        body = re.split(r"^[0-9a-f]+ <[^>]+>:$", listing, flags=re.M)[1] if labels else listing
        pops = {int(n, 16) if n else 0 for n in re.findall(r"\sret\s*(?:\$0x([0-9a-f]+))?\s*$", body, re.M)}
        want = exports[name]
        # An unstripped DLL names the code with its __stdcall symbol, _NAME@N.
        if labels and labels[0].startswith("_" + name + "@") and labels[0] != f"_{name}@{want}":
            fail(f"{name}: the DLL's symbol is {labels[0]}, the export list says @{want}")
        if not pops:
            fail(f"{name}: no return found in its code at {start:#x}")
        elif pops != {want}:
            fail(f"{name}: its returns pop {sorted(pops)} bytes, the export list says {want}")
        else:
            checked += 1
    print(f"{args.dll}: {checked} exports whose every return pops the bytes of the export list (__stdcall @N)")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--mono", "--probe", "--exports", "--header"):
        parser.add_argument(option, required=True)
    parser.add_argument("--cc")
    parser.add_argument("--dll")
    parser.add_argument("--objdump")
    parser.add_argument("--bits", type=int, choices=(32, 64))
    args = parser.parse_args()
    exports = check_declarations(args)
    if args.cc:
        check_em4469_rule(args)
    if args.dll:
        check_dll(args, exports)
    print(f"{'FAILED' if failures else 'passed'}: {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
