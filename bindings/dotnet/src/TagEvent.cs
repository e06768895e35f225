using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Threading;

namespace Kestrel
{
    /// <summary>The tags <see cref="Reader.Watch"/> reads.</summary>
    public enum TagType
    {
        /// <summary>H4100 (<c>read_h4100</c>).</summary>
        H4100,

        /// <summary>EM4469, one block (<c>Em4469_ReadBlock</c>).</summary>
        Em4469,
    }

    /// <summary>What happened to a tag.</summary>
    public enum TagEventKind
    {
        /// <summary>A tag was read.</summary>
        Arrived,

        /// <summary>The tag was missing from two polls in a row, or another tag was read in its
        /// place.</summary>
        Left,
    }

    /// <summary>What <see cref="Reader.Watch"/> reports.</summary>
    public sealed class TagEvent
    {
        internal TagEvent(TagEventKind kind, byte[] data, DateTime time)
        {
            Kind = kind;
            Data = data;
            Time = time;
        }

        /// <summary>Arrived or left.</summary>
        public TagEventKind Kind { get; private set; }

        /// <summary>The tag's four bytes (for <see cref="TagEventKind.Left"/>, those of the tag that
        /// left).</summary>
        public byte[] Data { get; private set; }

        /// <summary>When the poll that noticed it ended (UTC).</summary>
        public DateTime Time { get; private set; }

        /// <summary>"Arrived 12345678".</summary>
        /// <returns>The description.</returns>
        public override string ToString()
        {
            return Kind + " " + BitConverter.ToString(Data).Replace("-", "");
        }
    }

    static class TagWatch
    {
        internal static IEnumerable<TagEvent> Run(Func<byte[]> read, TimeSpan interval, int? polls,
                                                 CancellationToken cancellation)
        {
            byte[] present = null;
            int missed = 0;
            var clock = Stopwatch.StartNew();
            TimeSpan due = clock.Elapsed;
            for (int done = 0; !polls.HasValue || done < polls.Value; done++)
            {
                TimeSpan wait = due - clock.Elapsed;
                if (wait > TimeSpan.Zero)
                    cancellation.WaitHandle.WaitOne(wait);
                cancellation.ThrowIfCancellationRequested();
                // A poll that overran (a 1000 ms wait for no reply) starts the next interval from
                // now rather than polling to catch up.
                due = due + interval > clock.Elapsed ? due + interval : clock.Elapsed;
                byte[] data;
                try
                {
                    data = read();
                }
                catch (ReaderException e)
                {
                    if (e.ReaderLost)
                        throw;
                    data = null;
                }
                DateTime now = DateTime.UtcNow;
                if (data == null)
                {
                    missed++;
                    if (present != null && missed == 2)
                    {
                        yield return new TagEvent(TagEventKind.Left, present, now);
                        present = null;
                    }
                    continue;
                }
                missed = 0;
                if (present != null && data.SequenceEqual(present))
                    continue;
                if (present != null)
                    yield return new TagEvent(TagEventKind.Left, present, now);
                present = data;
                yield return new TagEvent(TagEventKind.Arrived, data, now);
            }
        }
    }
}
