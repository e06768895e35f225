using System;
using System.Collections.Generic;
using System.ComponentModel;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Kestrel
{
    /// <summary>Where the native library is found, and loading it. It is loaded by the first call
    /// that needs it (a <see cref="Reader"/>, <see cref="Codec"/>), from
    /// <c>$KESTREL_LIBRARY</c> alone when that is set, else beside this assembly, else from the
    /// NuGet package's <c>runtimes/RID/native/</c> folder, else from the system's search
    /// path.</summary>
    public static class Library
    {
        static readonly object loading = new object();
        static volatile string loadedFrom;

        /// <summary>The file name of the library on this platform: <c>kestrel.dll</c> on Windows,
        /// <c>libkestrel.so.1</c> elsewhere (the run-time name: no development link is
        /// needed).</summary>
        public static string FileName
        {
            get { return Platform.IsWindows ? "kestrel.dll" : "libkestrel.so.1"; }
        }

        /// <summary>Where the library is looked for, in order.</summary>
        /// <returns>The paths (and, last, the bare file name for the system's search path); only
        /// <c>$KESTREL_LIBRARY</c> when it is set and not empty.</returns>
        public static IList<string> Candidates()
        {
            string chosen = Environment.GetEnvironmentVariable("KESTREL_LIBRARY");
            if (!string.IsNullOrEmpty(chosen))
                return new[] { chosen };
            string here = Path.GetDirectoryName(Path.GetFullPath(typeof(Library).Assembly.Location));
            var places = new List<string> { Path.Combine(here, FileName) };
            // Beside the assembly's runtimes/ folder (a copied build output), then the package's
            // own (lib/net45/ is two levels below the package's root).
            foreach (string root in new[] { here, Path.Combine(here, "..", "..") })
                foreach (string rid in Platform.RuntimeIds)
                    places.Add(Path.GetFullPath(Path.Combine(root, "runtimes", rid, "native", FileName)));
            places.Add(FileName);
            return places;
        }

        /// <summary>The file the library was loaded from, or null before it is loaded.</summary>
        public static string LoadedFrom
        {
            get { return loadedFrom; }
        }

        /// <summary>Loads the library now, if it is not loaded yet. A failure is not remembered: the
        /// next call looks again.</summary>
        /// <exception cref="DllNotFoundException">No place has the library (the message names each
        /// place and why it failed), or the file that loaded is not libkestrel (the message names
        /// the first export it lacks).</exception>
        public static void Load()
        {
            if (loadedFrom != null)
                return;
            lock (loading)
            {
                if (loadedFrom != null)
                    return;
                var tried = new List<string>();
                foreach (string place in Candidates())
                {
                    bool isPath = place.IndexOf(Path.DirectorySeparatorChar) >= 0 ||
                                  place.IndexOf(Path.AltDirectorySeparatorChar) >= 0;
                    if (isPath && !File.Exists(place))
                    {
                        tried.Add(place + " (missing)");
                        continue;
                    }
                    string why;
                    IntPtr module = Platform.Open(place, out why);
                    if (module == IntPtr.Zero)
                    {
                        tried.Add(place + " (" + why + ")");
                        continue;
                    }
                    Bind(module, place);
                    loadedFrom = place;
                    return;
                }
                throw new DllNotFoundException("kestrel: cannot load the library; tried " +
                                               string.Join("; ", tried.ToArray()));
            }
        }

        /// <summary>The 27 exports, as the assembly declares them.</summary>
        internal static Type[] Exports
        {
            get
            {
                return typeof(Native).GetNestedTypes(BindingFlags.NonPublic)
                    .Where(t => t.IsSubclassOf(typeof(Delegate))).ToArray();
            }
        }

        static void Bind(IntPtr module, string place)
        {
            var found = new List<KeyValuePair<Type, IntPtr>>();
            var missing = new List<string>();
            foreach (Type export in Exports)
            {
                IntPtr address = Platform.Symbol(module, export.Name);
                if (address == IntPtr.Zero)
                    missing.Add(export.Name);
                else
                    found.Add(new KeyValuePair<Type, IntPtr>(export, address));
            }
            if (missing.Count > 0)
            {
                // Another library under the name (the C library, an old build): say which.
                string more = missing.Count > 1
                                  ? string.Format(" (and {0} more of the {1} functions)", missing.Count - 1,
                                                  Exports.Length)
                                  : "";
                throw new DllNotFoundException("kestrel: " + place + " was loaded but is not libkestrel: it has no " +
                                               missing[0] + more);
            }
            foreach (var pair in found)
            {
                Delegate function = Marshal.GetDelegateForFunctionPointer(pair.Value, pair.Key);
                typeof(Export<>).MakeGenericType(pair.Key)
                    .GetField("Call", BindingFlags.Static | BindingFlags.NonPublic)
                    .SetValue(null, function);
            }
        }
    }

    // The platform layer: loading a library and its symbols, and the C library's errno.
    static class Platform
    {
        internal static readonly bool IsWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;

        // The runtime identifiers of the NuGet package's native folders that this process can
        // load; a library of another architecture fails to load and the next is tried.
        internal static IEnumerable<string> RuntimeIds
        {
            get
            {
                if (IsWindows)
                    return new[] { IntPtr.Size == 8 ? "win-x64" : "win-x86" };
                return IntPtr.Size == 8 ? new[] { "linux-x64", "linux-arm64" } : new[] { "linux-arm" };
            }
        }

        const int RTLD_NOW = 2;

        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        static extern IntPtr dlopen(string file, int mode);

        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        static extern IntPtr dlsym(IntPtr module, string name);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        static extern IntPtr dlerror();

        [DllImport("libc.so.6", EntryPoint = "__errno_location")]
        static extern IntPtr errno_location();

        [DllImport("libc.so.6", EntryPoint = "strerror")]
        static extern IntPtr linux_strerror(int error);

        [DllImport("kernel32.dll", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibrary(string file);

        [DllImport("kernel32.dll", EntryPoint = "GetProcAddress", CharSet = CharSet.Ansi, ExactSpelling = true)]
        static extern IntPtr GetProcAddress(IntPtr module, string name);

        // kestrel.dll sets the errno of msvcrt.dll, the C runtime mingw-w64 links.
        [DllImport("msvcrt.dll", EntryPoint = "_errno", CallingConvention = CallingConvention.Cdecl)]
        static extern IntPtr msvcrt_errno();

        [DllImport("msvcrt.dll", EntryPoint = "strerror", CallingConvention = CallingConvention.Cdecl)]
        static extern IntPtr msvcrt_strerror(int error);

        internal static IntPtr Open(string file, out string why)
        {
            why = null;
            if (IsWindows)
            {
                IntPtr module = LoadLibrary(file);
                if (module == IntPtr.Zero)
                    why = new Win32Exception(Marshal.GetLastWin32Error()).Message;
                return module;
            }
            IntPtr handle = dlopen(file, RTLD_NOW);
            if (handle == IntPtr.Zero)
                why = Marshal.PtrToStringAnsi(dlerror());
            return handle;
        }

        internal static IntPtr Symbol(IntPtr module, string name)
        {
            return IsWindows ? GetProcAddress(module, name) : dlsym(module, name);
        }

        // errno lives in each thread; where it is never moves, so a thread asks once. Reading it
        // through the pointer calls nothing that could change it after the library's call.
        [ThreadStatic] static IntPtr errnoAt;

        internal static IntPtr ErrnoLocation
        {
            get
            {
                if (errnoAt == IntPtr.Zero)
                    errnoAt = IsWindows ? msvcrt_errno() : errno_location();
                return errnoAt;
            }
        }

        internal static string StrError(int error)
        {
            return Marshal.PtrToStringAnsi(IsWindows ? msvcrt_strerror(error) : linux_strerror(error));
        }
    }

    // A call of the library and the errno it left.
    static class Invoke
    {
        internal static int Errno(Func<int> call, out int result)
        {
            IntPtr at = Platform.ErrnoLocation;
            Marshal.WriteInt32(at, 0);
            result = call();
            return Marshal.ReadInt32(at);
        }
    }
}
