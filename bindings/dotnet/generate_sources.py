#!/usr/bin/env python3
"""Writes the C# the assembly takes from the library's own sources, so that
nothing is copied by hand: the ranges of kestrel.h, the result-code table
(result_codes.tsv) and the numbers of the errno names that table uses, as
Linux numbers them (the same on x86-64, arm64 and armhf).

usage: generate_sources.py KESTREL_H RESULT_CODES_TSV VERSION OUT.cs"""

import errno
import re
import sys


def pascal(name):
    return "".join(part.capitalize() if not part[0].isdigit() else part for part in name.split("_"))


def literal(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def xml(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def ranges(header):
    found = re.findall(r"^#define KESTREL_(\w+)\s+\(?(-?\d+)\)?[ \t]*(?:/\*\s*(.*?)\s*\*/)?", header, re.M)
    if not any(name == "PORT_COUNT" for name, _, _ in found):
        sys.exit("generate_sources.py: no KESTREL_PORT_COUNT in the header")
    lines = []
    for name, value, comment in found:
        about = f"<c>KESTREL_{name}</c> of kestrel.h" + (f": {xml(comment)}" if comment else "")
        lines.append(f"        /// <summary>{about}.</summary>\n"
                     f"        public const int {pascal(name)} = {value};")
    return "\n".join(lines)


def result_rows(table):
    rows, names = [], set()
    for line in table.splitlines():
        if not line or line.startswith("#"):
            continue
        operations, code, meaning = line.split("\t", 2)
        rows.append(f"            new[] {{ {literal(operations)}, {literal(code)}, {literal(meaning)} }},")
        if code.startswith("E"):
            names.add(code)
    return "\n".join(rows), names


def main():
    header_path, table_path, version, out = sys.argv[1:]
    with open(header_path, encoding="utf-8") as f:
        header = f.read()
    with open(table_path, encoding="utf-8") as f:
        rows, names = result_rows(f.read())
    # The names a caller compares with, besides the table's own.
    names |= {"ERANGE", "ENOENT", "EACCES", "EBUSY", "EWOULDBLOCK", "ENOTTY", "ENAMETOOLONG",
              "ECONNREFUSED", "EAGAIN"}
    numbers = "\n".join(f"            {{ {literal(n)}, {getattr(errno, n)} }},"
                        for n in sorted(names) if hasattr(errno, n))
    text = f"""// Made by generate_sources.py from kestrel.h and result_codes.tsv: edit those.
using System.Collections.Generic;
using System.Reflection;

[assembly: AssemblyVersion("{version}")]
[assembly: AssemblyFileVersion("{version}")]
[assembly: AssemblyInformationalVersion("{version}")]

namespace Kestrel
{{
    /// <summary>The ranges the library accepts, as kestrel.h publishes them (made from the
    /// header when the assembly is built).</summary>
    public static class Ranges
    {{
{ranges(header)}

        /// <summary>Whether <c>Em4469_ReadBlock</c> takes the block: 0, 1 and the data blocks
        /// (the password block is write-only; 3 is neither), as <c>kestrel_em4469_readable</c>.</summary>
        /// <param name="block">The block number.</param>
        /// <returns>True when the block can be read.</returns>
        public static bool Em4469Readable(int block)
        {{
            return (block >= 0 && block < Em4469PasswordBlock) || Em4469DataBlock(block);
        }}

        /// <summary>Whether <c>Em4469_WriteBlock</c> takes the block: the password block and the
        /// data blocks, as <c>kestrel_em4469_writable</c>.</summary>
        /// <param name="block">The block number.</param>
        /// <returns>True when the block can be written.</returns>
        public static bool Em4469Writable(int block)
        {{
            return block == Em4469PasswordBlock || Em4469DataBlock(block);
        }}

        static bool Em4469DataBlock(int block)
        {{
            return block >= Em4469FirstDataBlock && block <= Em4469LastDataBlock;
        }}
    }}

    static partial class ResultTable
    {{
        /// <summary>The version of the project the assembly was built with.</summary>
        internal const string Version = "{version}";

        // operations, code, meaning: the rows of result_codes.tsv in its order.
        internal static readonly string[][] Rows = new[]
        {{
{rows}
        }};

        // The errno names above as Linux numbers them.
        internal static readonly Dictionary<string, int> LinuxErrno = new Dictionary<string, int>
        {{
{numbers}
        }};
    }}
}}
"""
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
