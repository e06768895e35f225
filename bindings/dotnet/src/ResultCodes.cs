using System;
using System.Collections.Generic;
using System.Linq;

namespace Kestrel
{
    /// <summary>What each result code of the library means, and why a call failed by the errno it
    /// left: the library's table (<c>result_codes.tsv</c>), built into the assembly.</summary>
    public static class ResultCodes
    {
        /// <summary>What <paramref name="result"/> means when the export
        /// <paramref name="operation"/> returns it (every cause it may have): the operation's own
        /// row, then its "status" row for 1 to 255, then the row for every operation.</summary>
        /// <param name="operation">The export's name, e.g. <c>rd_h4150_block</c>.</param>
        /// <param name="result">Its result.</param>
        /// <returns>The meaning, or "unknown result".</returns>
        public static string Meaning(string operation, int result)
        {
            string code = result.ToString(System.Globalization.CultureInfo.InvariantCulture);
            return Find(operation, c => c == code, false) ??
                   (result >= 1 && result <= 255 ? Find(operation, c => c == "status", false) : null) ??
                   Find(operation, c => c == code, true) ?? "unknown result";
        }

        /// <summary>Why <paramref name="operation"/> failed, from the errno it left: the
        /// operation's own row for that errno, then the row for every operation, then the
        /// system's own text.</summary>
        /// <param name="operation">The export's name.</param>
        /// <param name="errno">The errno the call left.</param>
        /// <returns>The reason, or null for 0.</returns>
        public static string Reason(string operation, int errno)
        {
            if (errno == 0)
                return null;
            Func<string, bool> named = c => ErrnoNamed(c) == errno;
            return Find(operation, named, false) ?? Find(operation, named, true) ?? Platform.StrError(errno);
        }

        /// <summary>"operation: result N: why", as kestrelctl prints it: the errno's reason when the
        /// call left one, else what the result means.</summary>
        /// <param name="operation">The export's name.</param>
        /// <param name="result">Its result.</param>
        /// <param name="errno">The errno it left, or 0.</param>
        /// <returns>The one-line description.</returns>
        public static string Describe(string operation, int result, int errno)
        {
            return operation + ": result " + result + ": " + (Reason(operation, errno) ?? Meaning(operation, result));
        }

        /// <summary>The number of an errno name (<c>"ETIMEDOUT"</c>) on this platform, as the
        /// library sets it; -1 when the assembly does not know it here.</summary>
        /// <param name="name">The symbolic name.</param>
        /// <returns>The number, or -1.</returns>
        public static int ErrnoNamed(string name)
        {
            int number;
            // The numbers are Linux's; the Windows C runtime numbers some names otherwise.
            if (Platform.IsWindows || !ResultTable.LinuxErrno.TryGetValue(name, out number))
                return -1;
            return number;
        }

        static string Find(string operation, Func<string, bool> codeMatches, bool everyone)
        {
            foreach (string[] row in ResultTable.Rows)
            {
                bool named = everyone ? row[0] == "*" : row[0].Split(',').Contains(operation);
                if (named && codeMatches(row[1]))
                    return row[2];
            }
            return null;
        }
    }

    static partial class ResultTable
    {
    }
}
