using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;

namespace Kestrel
{
    /// <summary>A serial port of this machine, as <see cref="Ports.ListPorts"/> finds it.</summary>
    public sealed class SerialPortInfo
    {
        internal SerialPortInfo(string name, string device, string driver, IList<string> com)
        {
            Name = name;
            Device = device;
            Driver = driver;
            Com = com;
        }

        /// <summary>The kernel's name (<c>ttyUSB0</c>), or <c>COM3</c> on Windows.</summary>
        public string Name { get; private set; }

        /// <summary>The device to open (<c>/dev/ttyUSB0</c>, <c>\\.\COM3</c>).</summary>
        public string Device { get; private set; }

        /// <summary>The kernel's driver (<c>ftdi_sio</c>, <c>cdc_acm</c>, <c>serial</c>); empty when
        /// unknown (and on Windows).</summary>
        public string Driver { get; private set; }

        /// <summary>The COM numbers that open it (<c>"COM2"</c>), by the library's rule.</summary>
        public IList<string> Com { get; private set; }

        /// <summary>"ttyUSB0 /dev/ttyUSB0 ftdi_sio COM2".</summary>
        /// <returns>The description.</returns>
        public override string ToString()
        {
            return (Name + " " + Device + " " + Driver + " " + string.Join(" ", Com.ToArray())).TrimEnd();
        }
    }

    /// <summary>Which serial device is the reader on: the serial ports of this machine. On Linux
    /// they are read from sysfs (<c>$KESTREL_SYS_ROOT</c>, default <c>/sys</c>) and
    /// <c>/dev</c> (<c>$KESTREL_DEV_ROOT</c>), as <c>kestrelctl ports</c> reads them, without
    /// the USB details; on Windows they are the system's COM port names. The library is not
    /// needed.</summary>
    public static class Ports
    {
        /// <summary>The serial ports, in the kernel's order of names (ttyS2 before ttyS10). A
        /// folder that cannot be read is left out. Virtual consoles and the serial8250 slots with no
        /// UART behind them are not serial ports.</summary>
        /// <returns>The ports found.</returns>
        public static IList<SerialPortInfo> ListPorts()
        {
            if (Platform.IsWindows)
                return System.IO.Ports.SerialPort.GetPortNames().OrderBy(NaturalKey, StringComparer.Ordinal)
                    .Select(name => new SerialPortInfo(name, @"\\.\" + name, "", ComsOf(@"\\.\" + name, name)))
                    .ToList();
            string sys = Root("KESTREL_SYS_ROOT", "/sys");
            string dev = Root("KESTREL_DEV_ROOT", "/dev");
            var found = new List<SerialPortInfo>();
            string ttys = Path.Combine(sys, "class/tty");
            string[] names;
            try
            {
                names = Directory.GetFileSystemEntries(ttys).Select(Path.GetFileName).ToArray();
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                return found;
            }
            foreach (string name in names.OrderBy(NaturalKey, StringComparer.Ordinal))
            {
                string tty = Path.Combine(ttys, name);
                string hardware = RealPath(Path.Combine(tty, "device"));
                if (hardware == null)
                    continue; // virtual consoles, ptys: no device behind them
                string driver = Path.GetFileName(RealPath(Path.Combine(hardware, "driver")) ?? "");
                string bus = Path.GetFileName(RealPath(Path.Combine(hardware, "subsystem")) ?? "");
                if (bus == "platform" && driver == "serial8250" && Number(Path.Combine(tty, "type")) == 0)
                    continue; // a legacy slot with no UART
                string device = Path.Combine(dev, name);
                found.Add(new SerialPortInfo(name, device, driver, ComsOf(device, name)));
            }
            return found;
        }

        static IList<string> ComsOf(string device, string name)
        {
            var coms = new List<string>();
            string resolved = Platform.IsWindows ? device : (RealPath(device) ?? device);
            for (int k = 1; k <= Ranges.PortCount; k++)
            {
                string opened = Reader.DeviceOf(k);
                if (Platform.IsWindows ? string.Equals(opened, device, StringComparison.OrdinalIgnoreCase)
                                       : (RealPath(Under(opened)) ?? Under(opened)) == resolved)
                    coms.Add("COM" + k);
            }
            return coms;
        }

        // A /dev path of the library's rule, under the dev root the listing reads.
        static string Under(string path)
        {
            string dev = Root("KESTREL_DEV_ROOT", "/dev");
            return dev != "/dev" && path.StartsWith("/dev/", StringComparison.Ordinal) ? dev + path.Substring(4) : path;
        }

        static string Root(string variable, string fallback)
        {
            string root = Environment.GetEnvironmentVariable(variable);
            if (string.IsNullOrEmpty(root))
                root = fallback;
            return root.Length > 1 ? root.TrimEnd('/') : root;
        }

        static string NaturalKey(string name)
        {
            // Runs of digits compare by value: pad them.
            return System.Text.RegularExpressions.Regex.Replace(name, @"\d+", m => m.Value.PadLeft(10, '0'));
        }

        static int Number(string path)
        {
            try
            {
                int value;
                return int.TryParse(File.ReadAllText(path).Trim(), out value) ? value : 0;
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                return 0;
            }
        }

        [DllImport("libc.so.6", EntryPoint = "realpath")]
        static extern IntPtr realpath(string path, IntPtr resolved);

        [DllImport("libc.so.6", EntryPoint = "free")]
        static extern void free(IntPtr memory);

        static string RealPath(string path)
        {
            IntPtr resolved = realpath(path, IntPtr.Zero);
            if (resolved == IntPtr.Zero)
                return null;
            try
            {
                return Marshal.PtrToStringAnsi(resolved);
            }
            finally
            {
                free(resolved);
            }
        }
    }
}
