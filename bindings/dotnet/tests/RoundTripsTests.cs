using System;
using System.Linq;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // Every family against the virtual reader: the bytes returned and the exact frames sent.
    [TestFixture]
    class RoundTrips : ReaderCase
    {
        [Test]
        public void ReadsReturnTheirBytesAndSendTheirFrames()
        {
            var cases = new[]
            {
                Tuple.Create((Func<byte[]>)(() => R.H4150Read(5)), "05FA45C5", "~002202058B"),
                Tuple.Create((Func<byte[]>)R.H4150ReadSerialNumber, "4B455354", "~0022022088"),
                Tuple.Create((Func<byte[]>)R.H4150ReadId, "48411500", "~0022022189"),
                Tuple.Create((Func<byte[]>)R.H4150ReadProtectionWord, "01FE41C1", "~0022020187"),
                Tuple.Create((Func<byte[]>)R.H4150ReadControlWord, "02FD42C2", "~0022020288"),
                Tuple.Create((Func<byte[]>)(() => R.Em4469Read(5)), "446905F5", "~003202058C"),
                Tuple.Create((Func<byte[]>)R.H4100Read, "12345678", "~0028002A"),
                Tuple.Create((Func<byte[]>)(() => R.EepromRead(2, 0, 4)), "10111213", "~00310602000450"),
                Tuple.Create((Func<byte[]>)(() => R.EepromRead(5, 8, 0)), "", "~00310605080057"),
            };
            foreach (var c in cases)
            {
                Assert.AreEqual(Hex(c.Item2), c.Item1(), c.Item3);
                Assert.AreEqual(c.Item3 + "<0D>", Sent().Last(), c.Item3);
            }
        }

        [Test]
        public void WritesReadBack()
        {
            R.H4150Write(7, new byte[] { 0x11, 0x22, 0x33, 0x44 });
            Assert.AreEqual(new byte[] { 0x11, 0x22, 0x33, 0x44 }, R.H4150Read(7));
            R.H4150WriteProtectionWord(new byte[] { 1, 2, 3, 4 });
            Assert.AreEqual(new byte[] { 1, 2, 3, 4 }, R.H4150ReadProtectionWord());
            R.H4150WriteControlWord(new byte[] { 0xA1, 0xB2, 0xC3, 0xD4 });
            Assert.AreEqual(new byte[] { 0xA1, 0xB2, 0xC3, 0xD4 }, R.H4150ReadControlWord());
            R.H4150WriteByte(5, 2, 0x77);
            Assert.AreEqual(new byte[] { 0x05, 0xFA, 0x77, 0xC5 }, R.H4150Read(5));
            R.H4150WriteBuffer(9, System.Text.Encoding.ASCII.GetBytes("abcdef"));
            Assert.AreEqual(System.Text.Encoding.ASCII.GetBytes("abcdef"), R.H4150ReadBuffer(9, 6));
            Assert.AreEqual(116, R.H4150ReadBuffer(0, 116).Length);
            R.Em4469Write(6, new byte[] { 0xCA, 0xFE, 0xBA, 0xBE });
            Assert.AreEqual(new byte[] { 0xCA, 0xFE, 0xBA, 0xBE }, R.Em4469Read(6));
            R.EepromWrite(3, 2, new byte[] { 0xAA, 0xBB });
            Assert.AreEqual(new byte[] { 24, 25, 0xAA, 0xBB, 28, 29, 30, 31 }, R.EepromRead(3, 0, 8));
            Assert.AreEqual("~00300A030202AABB61<0D>", Sent()[Sent().Count - 2]);
        }

        [Test]
        public void CommandsWithoutData()
        {
            R.Beep(0x1F);
            R.Em4469Login(Hex("7C2E9B41"));
            R.H4150Login(new byte[4]);
            R.H4150ChangePassword(new byte[4], new byte[] { 1, 2, 3, 4 });
            R.H4150Login(new byte[] { 1, 2, 3, 4 });
            R.Status();
            R.RfOff();
            // The reader's log hides passwords and their checksums, as the trace does.
            CollectionAssert.AreEqual(Frames("~0027021FA2", "~003308**********", "~002008**********",
                                             "~002410******************", "~002008**********", "~00260028",
                                             "~00260028"), Sent());
        }

        [Test]
        public void DisposeClosesThePortOnceAndLaterUseIsRefused()
        {
            string device = Sim.Path;
            Assert.IsTrue(R.IsOpen);
            Assert.AreEqual("Kestrel.Reader COM1 '" + device + "' 9600 baud, open", R.ToString());
            R.Dispose();
            Assert.IsFalse(R.IsOpen);
            Assert.AreEqual("Kestrel.Reader COM1 '" + device + "' 9600 baud, closed", R.ToString());
            R.Dispose(); // a second Dispose does nothing
            var e = Assert.Throws<ObjectDisposedException>(() => R.H4100Read());
            StringAssert.Contains("the reader on COM1 is closed", e.Message);
            Assert.Throws<ObjectDisposedException>(() => R.RfOn());
            int before = Sim.Received().Count;
            using (var again = new Reader(port: 1, device: device)) // free again: the open is exclusive
                again.H4100Read();
            Assert.AreEqual(before + 1, Sim.Received().Count);
        }
    }
}
