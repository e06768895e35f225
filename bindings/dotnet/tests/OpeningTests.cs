using System;
using System.IO;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // A port that does not open throws PortOpenException with the errno that PortOpen left.
    [TestFixture]
    class Opening
    {
        const int ENOENT = 2, EACCES = 13, ENOTTY = 25, EWOULDBLOCK = 11, EBUSY = 16;

        [Test]
        public void EachCauseThrowsWithItsErrno()
        {
            using (var sim = new VirtualReader())
            using (var folder = new TemporaryFolder())
            using (var holder = new Reader(port: 1, device: sim.Path))
            {
                string plain = Path.Combine(folder.Path, "plain-file");
                File.WriteAllText(plain, "");
                var cases = new[]
                {
                    Tuple.Create("/nonexistent/tty", new[] { ENOENT }),
                    Tuple.Create(plain, new[] { ENOTTY }),
                    Tuple.Create(sim.Path, new[] { EWOULDBLOCK, EBUSY }), // held by holder
                };
                foreach (var c in cases)
                {
                    var e = Assert.Throws<PortOpenException>(() => new Reader(port: 2, device: c.Item1), c.Item1);
                    CollectionAssert.Contains(c.Item2, e.Errno, c.Item1);
                    Assert.AreEqual(c.Item1, e.Device);
                    Assert.AreEqual(2, e.Port);
                    Assert.AreEqual(9600, e.Baud);
                    Assert.AreEqual("PortOpen", e.Operation);
                    Assert.AreEqual(Ranges.NoPort, e.Result);
                    StringAssert.StartsWith("cannot open " + c.Item1 + " (COM2 at 9600 baud): ", e.Message);
                }
                var busy = Assert.Throws<PortOpenException>(() => new Reader(port: 2, device: sim.Path));
                StringAssert.EndsWith("; another program (or another Reader) has the port open", busy.Message);
                Assert.AreEqual(0, sim.Received().Count);
            }
        }

        [Test]
        public void PermissionDenied()
        {
            if (Environment.UserName == "root")
                Assert.Ignore("as root every open is allowed: the EACCES text is checked by the message alone");
            using (var folder = new TemporaryFolder())
            {
                string device = Path.Combine(folder.Path, "no-access");
                File.WriteAllText(device, "");
                File.SetAttributes(device, FileAttributes.ReadOnly);
                var e = Assert.Throws<PortOpenException>(() => new Reader(port: 2, device: device));
                Assert.AreEqual(EACCES, e.Errno);
                StringAssert.Contains("dialout", e.Message);
            }
        }

        [Test]
        public void TheDialoutHintAndTheDefaultDevice()
        {
            var e = new PortOpenException("/dev/ttyUSB0", 4, 9600, EACCES);
            Assert.AreEqual("cannot open /dev/ttyUSB0 (COM4 at 9600 baud): Permission denied; on Debian, join the " +
                            "dialout group (or give the device a udev rule)", e.Message);
            string before = Environment.GetEnvironmentVariable("KESTREL_COM4");
            try
            {
                Environment.SetEnvironmentVariable("KESTREL_COM4", null);
                Assert.AreEqual("/dev/ttyS3", Reader.DeviceOf(4));
                Environment.SetEnvironmentVariable("KESTREL_COM4", "tcp://localhost:2001");
                Assert.AreEqual("tcp://localhost:2001", Reader.DeviceOf(4));
            }
            finally
            {
                Environment.SetEnvironmentVariable("KESTREL_COM4", before);
            }
        }

        [Test]
        public void TheEnvironmentIsAsItWasAfterAFailedOpen()
        {
            string before = Environment.GetEnvironmentVariable("KESTREL_COM5");
            Assert.Throws<PortOpenException>(() => new Reader(port: 5, device: "/nonexistent/tty"));
            Assert.AreEqual(before, Environment.GetEnvironmentVariable("KESTREL_COM5"));
        }
    }
}
