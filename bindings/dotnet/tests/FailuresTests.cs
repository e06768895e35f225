using System;
using System.Diagnostics;
using System.IO;
using System.Runtime.Serialization.Formatters.Binary;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // Non-zero results: ReaderException with the operation, the result, the errno the call left
    // and the one reason the library's table gives for it.
    [TestFixture]
    class Failures
    {
        const int EPERM = 1, EIO = 5, ETIMEDOUT = 110, EPROTO = 71, EBADMSG = 74, ENOSPC = 28;

        static ReaderException FailedCall(string fault, Action<Reader> call)
        {
            using (var sim = new VirtualReader("--fault", "on=2 " + fault))
            using (var r = new Reader(port: 1, device: sim.Path))
            {
                r.RfOn();
                return Assert.Throws<ReaderException>(() => call(r));
            }
        }

        static void AfterTheHangUp(Reader r)
        {
            // The reader hangs up after its reply to frame 2; whether that reply is still read
            // first is the scheduler's choice.
            try
            {
                r.H4100Read();
            }
            catch (ReaderException)
            {
            }
            r.H4100Read();
        }

        internal static readonly object[] Causes =
        {
            new object[] { "silent", (Action<Reader>)(r => r.H4100Read()), "read_h4100", ETIMEDOUT, "no reply within 1000 ms" },
            new object[] { "cut=10", (Action<Reader>)(r => r.H4100Read()), "read_h4100", EPROTO, "the reply was cut short" },
            new object[] { "corrupt=8", (Action<Reader>)(r => r.H4100Read()), "read_h4100", EBADMSG, "the reply was spoiled" },
            new object[] { "status=05", (Action<Reader>)(r => r.H4150Read(5)), "rd_h4150_block", EPERM, "the reader refused" },
            new object[] { "status=01", (Action<Reader>)(r => r.Em4469Login(new byte[4])), "Em4469_Login", EPERM,
                           "the reader refused: wrong password" },
            new object[] { "status=01", (Action<Reader>)(r => r.H4150Login(new byte[4])), "csc_h4150", EPERM,
                           "the reader refused: wrong password" },
            new object[] { "hangup", (Action<Reader>)AfterTheHangUp, "read_h4100", EIO, "the line hung up" },
        };

        [TestCaseSource("Causes")]
        public void EachFailureNamesItsOneCause(string fault, Action<Reader> call, string operation, int errno, string reason)
        {
            ReaderException e = FailedCall(fault, call);
            Assert.AreEqual(operation, e.Operation);
            Assert.AreEqual(errno, e.Errno);
            Assert.AreEqual(reason, e.Reason);
            Assert.AreEqual(operation + ": result " + e.Result + ": " + reason, e.Message);
            Assert.AreEqual(ResultCodes.Meaning(operation, e.Result), e.Meaning);
            Assert.AreEqual(errno == EIO, e.ReaderLost);
        }

        [Test]
        public void ResultsOfTheReadersStatusAndTheFixedOnes()
        {
            using (var sim = new VirtualReader("--fault", "on=2 status=05; on=3 status=05; on=5 silent"))
            using (var r = new Reader(port: 1, device: sim.Path))
            {
                r.RfOn();
                var e = Assert.Throws<ReaderException>(() => r.H4150Read(5)); // the reader's own status
                Assert.AreEqual("rd_h4150_block", e.Operation);
                Assert.AreEqual(5, e.Result);
                Assert.AreEqual("the reader refused the command; the result is its own status byte", e.Meaning);
                e = Assert.Throws<ReaderException>(() => r.H4150ReadSerialNumber()); // 3 for any status
                Assert.AreEqual(3, e.Result);
                StringAssert.Contains("the reply did not begin with \"~\"", e.Meaning);
                r.H4100Read();
                var clock = Stopwatch.StartNew();
                e = Assert.Throws<ReaderException>(() => r.RfOff());
                Assert.Greater(clock.ElapsedMilliseconds, 800);
                Assert.AreEqual("PowerOff", e.Operation);
                Assert.AreEqual(1, e.Result);
                StringAssert.Contains("no reply came within 1000 ms", e.Meaning);
            }
        }

        // A status byte above 127 is a result above 127, never a negative one.
        [TestCase("80", 128)]
        [TestCase("C8", 200)]
        [TestCase("FF", 255)]
        public void StatusBytesAbove127AreUnsignedResults(string status, int result)
        {
            foreach (Action<Reader> call in new Action<Reader>[] { r => r.H4150Read(5), r => r.EepromRead(1, 0, 1), // block 0 from 0 is the library's probe
                                                                    r => r.EepromWrite(0, 0, new byte[1]) })
            {
                ReaderException e = FailedCall("status=" + status, call);
                Assert.AreEqual(result, e.Result, e.Operation);
                Assert.AreEqual(EPERM, e.Errno);
                StringAssert.StartsWith(e.Operation + ": result " + result + ": ", e.Message);
            }
        }

        [Test]
        public void TheReasonOfAnErrno()
        {
            var cases = new[]
            {
                Tuple.Create("rd_h4150_block", 1, 0, (string)null, "rd_h4150_block: result 1: " + ResultCodes.Meaning("rd_h4150_block", 1)),
                Tuple.Create("read_h4100", 1, ETIMEDOUT, "no reply within 1000 ms", "read_h4100: result 1: no reply within 1000 ms"),
                Tuple.Create("csc_h4150", 3, EPERM, "the reader refused: wrong password", "csc_h4150: result 3: the reader refused: wrong password"),
                Tuple.Create("read_h4100", 3, EPERM, "the reader refused", "read_h4100: result 3: the reader refused"),
                Tuple.Create("read_h4100", 1, ENOSPC, "No space left on device", "read_h4100: result 1: No space left on device"),
            };
            foreach (var c in cases)
            {
                var e = new ReaderException(c.Item1, c.Item2, c.Item3);
                Assert.AreEqual(c.Item3, e.Errno);
                Assert.AreEqual(c.Item4, e.Reason);
                Assert.AreEqual(c.Item5, e.Message);
                // Whole across a serialization, as across an application domain.
                var formatter = new BinaryFormatter();
                var stream = new MemoryStream();
                formatter.Serialize(stream, e);
                stream.Position = 0;
                var copy = (ReaderException)formatter.Deserialize(stream);
                Assert.AreEqual(new object[] { c.Item1, c.Item2, c.Item3, c.Item5 },
                                new object[] { copy.Operation, copy.Result, copy.Errno, copy.Message });
            }
            int[] lost = { 5, 6, 19, 104, 32, 9 }; // EIO ENXIO ENODEV ECONNRESET EPIPE EBADF
            foreach (int errno in new[] { 0, 1, 5, 6, 9, 19, 32, 74, 104, 110 })
                Assert.AreEqual(Array.IndexOf(lost, errno) >= 0, new ReaderException("read_h4100", 1, errno).ReaderLost, errno.ToString());
        }

        [Test]
        public void TheTableIsTheLibrarys()
        {
            // Every row of result_codes.tsv made it into the assembly, in order.
            string[] lines = File.ReadAllLines(Environment.GetEnvironmentVariable("KESTREL_RESULT_CODES"));
            int row = 0;
            foreach (string line in lines)
            {
                if (line.Length == 0 || line.StartsWith("#"))
                    continue;
                string[] fields = line.Split(new[] { '\t' }, 3);
                CollectionAssert.AreEqual(fields, ResultTable.Rows[row++]);
            }
            Assert.AreEqual(ResultTable.Rows.Length, row);
            Assert.AreEqual(Environment.GetEnvironmentVariable("KESTREL_VERSION"), ResultTable.Version);
            Assert.AreEqual(Environment.GetEnvironmentVariable("KESTREL_VERSION"),
                            typeof(Reader).Assembly.GetName().Version.ToString(3));
        }
    }
}
