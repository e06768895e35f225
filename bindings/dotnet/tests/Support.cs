using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // kestrel-sim as a child process on a pty of its own; its log holds every frame on the wire.
    // CTest passes KESTREL_SIM.
    sealed class VirtualReader : IDisposable
    {
        readonly Process process;
        readonly TemporaryFolder folder = new TemporaryFolder();
        readonly string log;

        internal VirtualReader(params string[] args)
        {
            log = System.IO.Path.Combine(folder.Path, "frames.log");
            var start = new ProcessStartInfo(Environment.GetEnvironmentVariable("KESTREL_SIM"),
                                             "--log " + Quote(log) + " " + string.Join(" ", args.Select(Quote).ToArray()))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardInput = true,
            };
            process = Process.Start(start);
            Path = process.StandardOutput.ReadLine();
            if (string.IsNullOrEmpty(Path))
            {
                Dispose();
                throw new InvalidOperationException("kestrel-sim did not start");
            }
        }

        internal string Path { get; private set; }

        // Each frame of the calls received, as the log writes it (CR shows as
        // <0D>). The library's own probe (an EEPROM read of block 0 from offset
        // 0, before a fresh handle's first call and after a failure) is left out.
        internal IList<string> Received()
        {
            if (!File.Exists(log))
                return new List<string>();
            using (var stream = new FileStream(log, FileMode.Open, FileAccess.Read, FileShare.ReadWrite))
            using (var text = new StreamReader(stream))
                return text.ReadToEnd().Split('\n').Where(l => l.StartsWith(">> ")).Select(l => l.Substring(3))
                    .Where(f => !Probe.IsMatch(f)).ToList();
        }

        static readonly System.Text.RegularExpressions.Regex Probe =
            new System.Text.RegularExpressions.Regex("^~0031060000(0[123567])[0-9A-F]{2}<0D>$");

        public void Dispose()
        {
            if (!process.HasExited)
                process.Kill();
            process.WaitForExit(5000);
            process.Dispose();
            folder.Dispose();
        }

        static string Quote(string arg)
        {
            return "\"" + arg.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
        }
    }

    sealed class TemporaryFolder : IDisposable
    {
        internal TemporaryFolder()
        {
            Path = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "kestrel-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(Path);
        }

        internal string Path { get; private set; }

        public void Dispose()
        {
            if (Path.Length > 0 && Directory.Exists(Path))
                Directory.Delete(Path, true);
        }
    }

    // A fresh virtual reader with the RF field on, and a Reader on it as COM1.
    abstract class ReaderCase
    {
        protected VirtualReader Sim;
        protected Reader R;

        protected virtual string[] SimArgs
        {
            get { return new string[0]; }
        }

        [SetUp]
        public void OpenReader()
        {
            Sim = new VirtualReader(SimArgs);
            R = new Reader(port: 1, baud: 9600, device: Sim.Path);
            R.RfOn();
        }

        [TearDown]
        public void CloseReader()
        {
            if (R != null)
                R.Dispose();
            if (Sim != null)
                Sim.Dispose();
        }

        // Frames since OpenReader's RfOn.
        protected IList<string> Sent()
        {
            return Sim.Received().Skip(1).ToList();
        }

        protected static string[] Frames(params string[] texts)
        {
            return texts.Select(t => t + "<0D>").ToArray();
        }

        protected static byte[] Hex(string text)
        {
            return Enumerable.Range(0, text.Length / 2).Select(i => Convert.ToByte(text.Substring(2 * i, 2), 16)).ToArray();
        }
    }

    static class Child
    {
        // Runs a program with the environment changed as given (a null value removes the
        // variable); returns its standard output and exit code.
        internal static string Run(string file, string args, IDictionary<string, string> environment, out int exitCode,
                                   string directory = null)
        {
            var start = new ProcessStartInfo(file, args)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                WorkingDirectory = directory ?? System.IO.Path.GetTempPath(),
            };
            foreach (var pair in environment)
            {
                if (pair.Value == null)
                    start.EnvironmentVariables.Remove(pair.Key);
                else
                    start.EnvironmentVariables[pair.Key] = pair.Value;
            }
            using (var process = Process.Start(start))
            {
                string error = null;
                var errors = new System.Threading.Thread(() => error = process.StandardError.ReadToEnd());
                errors.Start();
                string output = process.StandardOutput.ReadToEnd();
                process.WaitForExit();
                errors.Join();
                exitCode = process.ExitCode;
                if (exitCode != 0)
                    Console.Error.WriteLine(error);
                return output;
            }
        }
    }
}
