using System;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // Ports.ListPorts over a sysfs and /dev of the test's own, laid out as the kernel and udev do.
    [TestFixture]
    class Listing
    {
        [DllImport("libc.so.6")]
        static extern int symlink(string target, string link);

        static void Link(string at, string target)
        {
            Directory.CreateDirectory(Path.GetDirectoryName(at));
            Assert.AreEqual(0, symlink(target, at), at);
        }

        static string Tty(string sys, string name, string hardware, string driver, string bus, string type = null)
        {
            string tty = Path.Combine(hardware, "tty", name);
            Directory.CreateDirectory(tty);
            Link(Path.Combine(sys, "class/tty", name), tty);
            Link(Path.Combine(tty, "device"), hardware);
            Directory.CreateDirectory(Path.Combine(sys, "bus", bus, "drivers", driver));
            if (!File.Exists(Path.Combine(hardware, "driver")) && !Directory.Exists(Path.Combine(hardware, "driver")))
                Link(Path.Combine(hardware, "driver"), Path.Combine(sys, "bus", bus, "drivers", driver));
            if (!Directory.Exists(Path.Combine(hardware, "subsystem")))
                Link(Path.Combine(hardware, "subsystem"), Path.Combine(sys, "bus", bus));
            if (type != null)
                File.WriteAllText(Path.Combine(tty, "type"), type + "\n");
            return tty;
        }

        [Test]
        public void SerialPortsAndTheirComNumbers()
        {
            using (var folder = new TemporaryFolder())
            {
                string sys = Path.Combine(folder.Path, "sys"), dev = Path.Combine(folder.Path, "dev");
                Directory.CreateDirectory(dev);
                Tty(sys, "ttyUSB10", Path.Combine(sys, "devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB10"), "ftdi_sio", "usb-serial");
                Tty(sys, "ttyUSB2", Path.Combine(sys, "devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB2"), "ftdi_sio", "usb-serial");
                Tty(sys, "ttyS0", Path.Combine(sys, "devices/pnp0/00:01"), "serial", "pnp", "4");
                // serial8250 keeps a slot for every legacy port, UART or not: type 0 is none.
                Tty(sys, "ttyS1", Path.Combine(sys, "devices/platform/serial8250"), "serial8250", "platform", "0");
                // A virtual console has no device behind it.
                Directory.CreateDirectory(Path.Combine(sys, "devices/virtual/tty/tty0"));
                Link(Path.Combine(sys, "class/tty/tty0"), Path.Combine(sys, "devices/virtual/tty/tty0"));
                foreach (string name in new[] { "ttyUSB2", "ttyUSB10", "ttyS0", "ttyS1" })
                    File.WriteAllText(Path.Combine(dev, name), "");
                Link(Path.Combine(dev, "reader"), Path.Combine(dev, "ttyUSB2"));

                var saved = new[] { "KESTREL_SYS_ROOT", "KESTREL_DEV_ROOT", "KESTREL_COM1", "KESTREL_COM2", "KESTREL_COM5" }
                                .ToDictionary(n => n, Environment.GetEnvironmentVariable);
                try
                {
                    Environment.SetEnvironmentVariable("KESTREL_SYS_ROOT", sys + "/");
                    Environment.SetEnvironmentVariable("KESTREL_DEV_ROOT", dev);
                    Environment.SetEnvironmentVariable("KESTREL_COM1", null); // /dev/ttyS0
                    Environment.SetEnvironmentVariable("KESTREL_COM2", Path.Combine(dev, "reader")); // a link to ttyUSB2
                    Environment.SetEnvironmentVariable("KESTREL_COM5", Path.Combine(dev, "ttyUSB2"));
                    CollectionAssert.AreEqual(new[]
                    {
                        "ttyS0 " + dev + "/ttyS0 serial COM1",
                        "ttyUSB2 " + dev + "/ttyUSB2 ftdi_sio COM2 COM5",
                        "ttyUSB10 " + dev + "/ttyUSB10 ftdi_sio",
                    }, Ports.ListPorts().Select(p => p.ToString()));
                    Environment.SetEnvironmentVariable("KESTREL_SYS_ROOT", Path.Combine(folder.Path, "none"));
                    CollectionAssert.IsEmpty(Ports.ListPorts()); // nothing to read: nothing found
                }
                finally
                {
                    foreach (var pair in saved)
                        Environment.SetEnvironmentVariable(pair.Key, pair.Value);
                }
            }
        }
    }
}
