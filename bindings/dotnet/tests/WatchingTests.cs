using System;
using System.Linq;
using System.Threading;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // Watch against the virtual reader, whose fault script makes the field: "status=01" is a poll
    // that finds no tag, "data=HEX" one that finds another tag, "silent" one with no reply.
    [TestFixture]
    class Watching
    {
        const string A = "12345678"; // the virtual reader's H4100 tag

        static string[] Watch(string faults, int polls, TagType tag = TagType.H4100, int block = -1)
        {
            using (var sim = new VirtualReader("--fault", faults))
            using (var r = new Reader(port: 1, device: sim.Path))
            {
                r.RfOn();
                string[] events = r.Watch(tag, block, TimeSpan.FromMilliseconds(10), polls).Select(e => e.ToString()).ToArray();
                // One frame a poll, each the tag's read.
                Assert.AreEqual(1 + polls, sim.Received().Count);
                return events;
            }
        }

        // Frame 1 is RfOn: the polls are frames 2 onwards.
        [TestCase("on=4 status=01; on=5 status=01", 5, new[] { "Arrived " + A, "Left " + A, "Arrived " + A })]
        [TestCase("on=3 status=01; on=5 status=01", 6, new[] { "Arrived " + A })]
        [TestCase("on=3 silent; on=4 status=01", 5, new[] { "Arrived " + A, "Left " + A, "Arrived " + A })]
        [TestCase("on=3 data=CAFEBABE; on=4 data=CAFEBABE", 5,
                  new[] { "Arrived " + A, "Left " + A, "Arrived CAFEBABE", "Left CAFEBABE", "Arrived " + A })]
        [TestCase("on=2 status=01; on=3 status=01", 2, new string[0])]
        public void EventsOfAScriptedField(string faults, int polls, string[] expected)
        {
            CollectionAssert.AreEqual(expected, Watch(faults, polls));
        }

        [Test]
        public void AnEm4469WatchReadsItsBlock()
        {
            using (var sim = new VirtualReader())
            using (var r = new Reader(port: 1, device: sim.Path))
            {
                r.RfOn();
                var events = r.Watch(TagType.Em4469, 5, TimeSpan.Zero, 3).ToList();
                Assert.AreEqual(1, events.Count);
                Assert.AreEqual(TagEventKind.Arrived, events[0].Kind);
                Assert.AreEqual(new byte[] { 0x44, 0x69, 0x05, 0xF5 }, events[0].Data);
                Assert.AreEqual(DateTimeKind.Utc, events[0].Time.Kind);
                Assert.That(sim.Received().Skip(1), Is.All.EqualTo("~003202058C<0D>"));
            }
        }

        [Test]
        public void ALostReaderEndsTheWatchWithItsException()
        {
            using (var sim = new VirtualReader("--fault", "on=3 hangup"))
            using (var r = new Reader(port: 1, device: sim.Path))
            {
                r.RfOn();
                var seen = new System.Collections.Generic.List<TagEvent>();
                var e = Assert.Throws<ReaderException>(() =>
                {
                    foreach (TagEvent t in r.Watch(interval: TimeSpan.FromMilliseconds(10), polls: 10))
                        seen.Add(t);
                });
                Assert.IsTrue(e.ReaderLost, e.Message);
                Assert.AreEqual(1, seen.Count);
            }
        }

        [Test]
        public void CancellationEndsTheWatchBetweenPolls()
        {
            using (var sim = new VirtualReader())
            using (var r = new Reader(port: 1, device: sim.Path))
            using (var cancel = new CancellationTokenSource())
            {
                r.RfOn();
                int seen = 0;
                var clock = System.Diagnostics.Stopwatch.StartNew();
                Assert.Throws<OperationCanceledException>(() =>
                {
                    foreach (TagEvent t in r.Watch(interval: TimeSpan.FromSeconds(60), cancellation: cancel.Token))
                    {
                        seen++;
                        cancel.CancelAfter(100); // while the watch waits for its next poll
                    }
                });
                Assert.AreEqual(1, seen);
                Assert.Less(clock.ElapsedMilliseconds, 30000);
                // Other calls run on the Reader in between and after.
                Assert.AreEqual(new byte[] { 0x12, 0x34, 0x56, 0x78 }, r.H4100Read());
            }
        }

        [Test]
        public void BadArgumentsThrowAtOnce()
        {
            using (var sim = new VirtualReader())
            using (var r = new Reader(port: 1, device: sim.Path))
            {
                Assert.Throws<ArgumentException>(() => r.Watch(TagType.H4100, 5));
                Assert.Throws<ArgumentOutOfRangeException>(() => r.Watch(TagType.Em4469));
                Assert.Throws<ArgumentOutOfRangeException>(() => r.Watch(TagType.Em4469, 3));
                Assert.Throws<ArgumentException>(() => r.Watch((TagType)7));
                Assert.Throws<ArgumentOutOfRangeException>(() => r.Watch(interval: TimeSpan.FromSeconds(-1)));
                Assert.Throws<ArgumentOutOfRangeException>(() => r.Watch(polls: -1));
                Assert.AreEqual(0, sim.Received().Count);
                r.Dispose();
                Assert.Throws<ObjectDisposedException>(() => r.Watch(polls: 1).ToList());
            }
        }
    }
}
