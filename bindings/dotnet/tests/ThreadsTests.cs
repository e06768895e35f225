using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Threading;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // A Reader shared by threads runs one call at a time; Readers of their own run side by side.
    [TestFixture]
    class Threads
    {
        static byte[] Word(int n)
        {
            // The virtual reader's H4150 tag starts with word n = n, ~n, 0x40 + n, 0xC0 + n.
            return new[] { (byte)n, (byte)(255 - n), (byte)(0x40 + n), (byte)(0xC0 + n) };
        }

        static void RunAll(IEnumerable<Action> work)
        {
            var errors = new List<Exception>();
            var threads = work.Select(w => new Thread(() =>
            {
                try
                {
                    w();
                }
                catch (Exception e)
                {
                    lock (errors)
                        errors.Add(e);
                }
            })).ToList();
            threads.ForEach(t => t.Start());
            threads.ForEach(t => t.Join());
            if (errors.Count > 0)
                Assert.Fail(string.Join("\n", errors.Select(e => e.ToString()).ToArray()));
        }

        [Test]
        public void ThreadsSharingAReaderEachGetTheirOwnReplies()
        {
            const int threads = 6, calls = 40;
            using (var sim = new VirtualReader())
            using (var r = new Reader(port: 1, device: sim.Path))
            {
                r.RfOn();
                RunAll(Enumerable.Range(0, threads).Select(t => (Action)(() =>
                {
                    for (int i = 0; i < calls; i++)
                        Assert.AreEqual(Word(3 + t), r.H4150Read(3 + t));
                })));
                IList<string> frames = sim.Received();
                Assert.AreEqual(1 + threads * calls, frames.Count);
                // Whole frames, never two interleaved.
                Assert.IsTrue(frames.Skip(1).All(f => f.StartsWith("~002202") && f.EndsWith("<0D>") && f.Length == 15),
                              string.Join(" ", frames.ToArray()));
            }
        }

        [Test]
        public void DisposeWaitsForACallInProgress()
        {
            using (var sim = new VirtualReader("--fault", "on=2 silent"))
            {
                var r = new Reader(port: 1, device: sim.Path);
                r.RfOn();
                Exception seen = null;
                var started = new ManualResetEvent(false);
                var caller = new Thread(() =>
                {
                    started.Set();
                    try
                    {
                        r.H4100Read();
                    }
                    catch (Exception e)
                    {
                        seen = e;
                    }
                });
                caller.Start();
                started.WaitOne();
                Thread.Sleep(200);
                var clock = Stopwatch.StartNew();
                r.Dispose();
                caller.Join();
                Assert.IsInstanceOf<ReaderException>(seen); // the timeout, not a closed port
                Assert.AreEqual(110, ((ReaderException)seen).Errno);
                Assert.Greater(clock.ElapsedMilliseconds, 300);
                Assert.IsFalse(r.IsOpen);
                Assert.Throws<ObjectDisposedException>(() => r.H4100Read());
            }
        }

        [Test]
        public void OpensOfManyThreadsEachReachTheirOwnDevice()
        {
            const int readers = 6;
            var sims = Enumerable.Range(0, readers).Select(_ => new VirtualReader()).ToList();
            string before = Environment.GetEnvironmentVariable("KESTREL_COM3");
            try
            {
                RunAll(Enumerable.Range(0, readers).Select(k => (Action)(() =>
                {
                    for (int round = 0; round < 5; round++)
                        using (var r = new Reader(port: 3, device: sims[k].Path))
                        {
                            Assert.AreEqual(sims[k].Path, r.Device);
                            r.RfOn();
                            Assert.AreEqual(Word(5), r.H4150Read(5));
                        }
                })));
                foreach (var sim in sims)
                    Assert.AreEqual(10, sim.Received().Count);
                Assert.AreEqual(before, Environment.GetEnvironmentVariable("KESTREL_COM3"));
            }
            finally
            {
                sims.ForEach(s => s.Dispose());
            }
        }
    }
}
