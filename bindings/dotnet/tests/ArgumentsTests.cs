using System;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // Arguments out of the library's ranges are refused before any frame is sent.
    [TestFixture]
    class Arguments : ReaderCase
    {
        [Test]
        public void BadArgumentsThrowBeforeAnyFrame()
        {
            byte[] four = new byte[4];
            var outOfRange = new Action[]
            {
                () => R.H4150Read(2), () => R.H4150Read(32), () => R.H4150Write(1, four), () => R.H4150Write(32, four),
                () => R.H4150WriteByte(5, 4, 0), () => R.H4150WriteByte(5, 0, 256), () => R.H4150WriteByte(5, -1, 0),
                () => R.H4150WriteByte(2, 0, 0), () => R.H4150ReadBuffer(100, 17), () => R.H4150ReadBuffer(0, 0),
                () => R.H4150ReadBuffer(116, 1), () => R.H4150ReadBuffer(-1, 1), () => R.H4150WriteBuffer(116, four),
                () => R.EepromRead(32, 0, 1), () => R.EepromRead(0, 4, 5), () => R.EepromRead(0, 9, 0),
                () => R.EepromRead(-1, 0, 0), () => R.EepromWrite(32, 0, four), () => R.Em4469Read(2),
                () => R.Em4469Read(3), () => R.Em4469Read(16), () => R.Em4469Read(-1), () => R.Em4469Write(0, four),
                () => R.Em4469Write(3, four), () => R.Em4469Write(16, four), () => R.Beep(256), () => R.Beep(-1),
                () => R.Beep(0x1FF),
            };
            var wrongLength = new Action[]
            {
                () => R.H4150Write(5, new byte[3]), () => R.H4150WriteProtectionWord(new byte[5]),
                () => R.H4150WriteControlWord(new byte[0]), () => R.H4150Login(new byte[3]),
                () => R.H4150ChangePassword(four, new byte[5]), () => R.H4150WriteBuffer(100, new byte[17]),
                () => R.H4150WriteBuffer(0, new byte[0]), () => R.EepromWrite(0, 7, new byte[2]),
                () => R.Em4469Write(5, new byte[8]), () => R.Em4469Login(new byte[3]),
            };
            var missing = new Action[]
            {
                () => R.H4150Write(5, null), () => R.H4150Login(null), () => R.H4150ChangePassword(null, four),
                () => R.H4150ChangePassword(four, null), () => R.H4150WriteBuffer(0, null), () => R.EepromWrite(0, 0, null),
                () => R.Em4469Write(5, null), () => R.Em4469Login(null), () => R.H4150WriteProtectionWord(null),
            };
            foreach (Action call in outOfRange)
                Assert.Throws<ArgumentOutOfRangeException>(() => call());
            foreach (Action call in wrongLength)
            {
                var e = Assert.Throws<ArgumentException>(() => call());
                Assert.IsNotNull(e.ParamName);
            }
            foreach (Action call in missing)
                Assert.Throws<ArgumentNullException>(() => call());
            CollectionAssert.IsEmpty(Sent());
        }

        [Test]
        public void TheMessageNamesTheArgumentAndItsRange()
        {
            var e = Assert.Throws<ArgumentOutOfRangeException>(() => R.H4150Read(40));
            Assert.AreEqual("word", e.ParamName);
            Assert.AreEqual(40, e.ActualValue);
            StringAssert.StartsWith("word must be from 3 to 31", e.Message);
            e = Assert.Throws<ArgumentOutOfRangeException>(() => R.Em4469Write(3, new byte[4]));
            StringAssert.StartsWith("block must be 2 or from 4 to 15", e.Message);
            var length = Assert.Throws<ArgumentException>(() => R.H4150Write(5, new byte[3]));
            StringAssert.StartsWith("data must be 4 bytes, not 3", length.Message);
        }

        [Test]
        public void TheEdgesOfEachRangeAreTaken()
        {
            R.H4150Read(3);
            R.H4150Read(31);
            R.H4150Write(2, R.H4150ReadControlWord());
            R.H4150ReadBuffer(115, 1);
            R.H4150ReadBuffer(0, 116);
            R.EepromRead(31, 8, 0);
            R.EepromRead(0, 0, 8);
            R.EepromWrite(31, 8, new byte[0]);
            R.Em4469Read(0);
            R.Em4469Read(15);
            R.Beep(0);
            R.Beep(255);
        }

        [Test]
        public void BadReaderArgumentsOpenNothing()
        {
            Assert.Throws<ArgumentOutOfRangeException>(() => new Reader(port: 0));
            Assert.Throws<ArgumentOutOfRangeException>(() => new Reader(port: 9));
            Assert.Throws<ArgumentOutOfRangeException>(() => new Reader(baud: 0));
            Assert.Throws<ArgumentException>(() => new Reader(device: ""));
            Assert.AreEqual(1, Sim.Received().Count); // OpenReader's RfOn alone
        }
    }
}
