using System;
using System.Linq;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // What the declarations hand the library and take back: buffers, lengths, strings, wide values.
    [TestFixture]
    class Marshalling : ReaderCase
    {
        int Handle
        {
            get
            {
                // The raw exports take the library's handle, which the Reader keeps to itself.
                var field = typeof(Reader).GetField("handle", System.Reflection.BindingFlags.NonPublic |
                                                              System.Reflection.BindingFlags.Instance);
                return (int)((System.Runtime.InteropServices.SafeHandle)field.GetValue(R)).DangerousGetHandle();
            }
        }

        [Test]
        public void WideValuesAreCutByTheLibrary()
        {
            int h = Handle;
            var buffer = new byte[8];
            Assert.AreEqual(0, Export<Native.dv_beep>.Call(h, 0x1FF));
            Assert.AreEqual(0, Export<Native.rd_h4150_block>.Call(h, 0x105, buffer));
            Assert.AreEqual(new byte[] { 0x05, 0xFA, 0x45, 0xC5 }, buffer.Take(4).ToArray());
            Assert.AreEqual(0, Export<Native.read_eep_buffer>.Call(h, 0x105, 0x100, 0x101, buffer));
            Assert.AreEqual(40, buffer[0]); // block 5, offset 0, count 1
            Assert.AreEqual(0, Export<Native.write_h4150_buffer>.Call(h, 0x10004, 1, new byte[] { 0x99 }));
            CollectionAssert.AreEqual(Frames("~002702FFB7", "~002202058B", "~00310605000150", "~002202048A",
                                             "~00210A0499FB44C471"), Sent());
            Assert.AreEqual(new byte[] { 0x99, 0xFB, 0x44, 0xC4 }, R.H4150Read(4));
        }

        [Test]
        public void ThePortNumberIs16BitAndHandlesCloseOnce()
        {
            R.Dispose();
            Environment.SetEnvironmentVariable("KESTREL_COM1", Sim.Path);
            try
            {
                int handle = Export<Native.PortOpen>.Call(0x10000, 9600); // COM1
                Assert.Greater(handle, 0);
                Assert.AreEqual(0, Export<Native.PortClose>.Call(handle));
                Assert.AreEqual(1, Export<Native.PortClose>.Call(handle));
                Assert.AreEqual(Ranges.NoPort, Export<Native.PortOpen>.Call(8, 9600));
            }
            finally
            {
                Environment.SetEnvironmentVariable("KESTREL_COM1", null);
            }
        }

        [Test]
        public void ADestinationGetsItsBytesAndNoMore()
        {
            var buffer = Enumerable.Repeat((byte)0xEE, 12).ToArray();
            Assert.AreEqual(0, Export<Native.read_h4150_buffer>.Call(Handle, 1, 6, buffer));
            Assert.AreEqual(R.H4150ReadBuffer(1, 6), buffer.Take(6).ToArray());
            CollectionAssert.AreEqual(Enumerable.Repeat((byte)0xEE, 6), buffer.Skip(6));
            // A refused read leaves the destination as it was.
            Assert.AreEqual(1, Export<Native.rd_h4150_block>.Call(Handle, 40, buffer));
            CollectionAssert.AreEqual(Enumerable.Repeat((byte)0xEE, 6), buffer.Skip(6));
        }

        [Test]
        public void EveryByteValueAndLengthGoesThroughWhole()
        {
            byte[] all = Enumerable.Range(0, 116).Select(i => (byte)(0x80 + i)).ToArray();
            R.H4150WriteBuffer(0, all);
            Assert.AreEqual(all, R.H4150ReadBuffer(0, 116));
            for (int length = 1; length <= 9; length++)
                Assert.AreEqual(all.Skip(3).Take(length).ToArray(), R.H4150ReadBuffer(3, length), length.ToString());
            R.EepromWrite(7, 0, new byte[] { 0xFF, 0x80, 0x7F, 0x00, 0x01, 0xFE, 0x81, 0xC3 });
            Assert.AreEqual(new byte[] { 0xFF, 0x80, 0x7F, 0x00, 0x01, 0xFE, 0x81, 0xC3 }, R.EepromRead(7, 0, 8));
            Assert.AreEqual(new byte[0], R.EepromRead(7, 3, 0));
            R.Em4469Write(9, new byte[] { 0xFF, 0xFE, 0x80, 0x7F });
            Assert.AreEqual(new byte[] { 0xFF, 0xFE, 0x80, 0x7F }, R.Em4469Read(9));
        }

        [Test]
        public void TheHexCodecsText()
        {
            Assert.AreEqual("05FA00", Codec.ToHex(new byte[] { 0x05, 0xFA, 0x00 }));
            Assert.AreEqual("", Codec.ToHex(new byte[0]));
            Assert.AreEqual(new byte[] { 0x05, 0xFA, 0x00 }, Codec.FromHex("05fA00"));
            Assert.AreEqual(new byte[0], Codec.FromHex(""));
            foreach (string bad in new[] { "0G", "0", "\u00e90", "0\u00e9", "00\u0000A", "\u20ac0", " 0" })
            {
                var e = Assert.Throws<FormatException>(() => Codec.FromHex(bad), bad);
                if (bad.Length % 2 == 0)
                    StringAssert.StartsWith("AscToHex: result 1: a pair of characters", e.Message);
            }
            Assert.Throws<ArgumentNullException>(() => Codec.ToHex(null));
            Assert.Throws<ArgumentNullException>(() => Codec.FromHex(null));
        }

        [Test]
        public void TheHexCodecBeyondOneSixteenBitCount()
        {
            byte[] data = Enumerable.Range(0, 76800).Select(i => (byte)i).ToArray(); // more than 65535 bytes
            string text = Codec.ToHex(data);
            Assert.AreEqual(BitConverter.ToString(data).Replace("-", ""), text);
            Assert.AreEqual(data, Codec.FromHex(text));
            Assert.AreEqual(data, Codec.FromHex(text.ToLowerInvariant()));
            Assert.Throws<FormatException>(() => Codec.FromHex(text + "0G")); // after the first 65535 bytes
        }
    }
}
