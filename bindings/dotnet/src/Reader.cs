using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Threading;

namespace Kestrel
{
    /// <summary>The reader on one serial port (or a network port): opened by the constructor,
    /// closed by <see cref="Dispose"/>. Methods check their arguments before any frame is sent
    /// (<see cref="ArgumentOutOfRangeException"/>, <see cref="ArgumentNullException"/>,
    /// <see cref="ArgumentException"/>), return the bytes read, and throw
    /// <see cref="ReaderException"/> for a non-zero result.</summary>
    /// <remarks>A Reader may be shared by threads: each call holds the Reader's lock, so calls on
    /// it run one at a time, and <see cref="Dispose"/> waits for a call in progress. Different
    /// Readers (different ports) run side by side.</remarks>
    /// <example><code>
    /// using (var reader = new Reader(port: 1, baud: 9600))
    /// {
    ///     reader.RfOn();
    ///     byte[] word = reader.H4150Read(5);
    /// }
    /// </code></example>
    public sealed class Reader : IDisposable
    {
        // The library takes the device from $KESTREL_COMn at PortOpen: opens hold this lock so
        // that one Reader's device never reaches another Reader's open.
        static readonly object opening = new object();

        readonly object gate = new object();
        readonly PortHandle handle;

        /// <summary>Opens COM <paramref name="port"/> at <paramref name="baud"/>, 8N1,
        /// exclusively.</summary>
        /// <param name="port">The COM number, 1 to 8 (the library's port number is port - 1).</param>
        /// <param name="baud">The rate, 1 or more.</param>
        /// <param name="device">The device for this open only (<c>/dev/ttyUSB0</c>,
        /// <c>tcp://host:2001</c>, <c>rfc2217://host:2001</c>); null: COMn is
        /// <c>$KESTREL_COMn</c>, else <c>/dev/ttyS(n-1)</c> (on Windows <c>\\.\COMn</c>). The
        /// environment is as it was afterwards.</param>
        /// <exception cref="ArgumentOutOfRangeException">The port or rate is out of range.</exception>
        /// <exception cref="ArgumentException">The device is empty.</exception>
        /// <exception cref="PortOpenException">The port did not open; its
        /// <see cref="ReaderException.Errno"/> says why.</exception>
        /// <exception cref="DllNotFoundException">The library cannot be loaded.</exception>
        public Reader(int port = 1, int baud = 9600, string device = null)
        {
            Check.Range("port", port, 1, Ranges.PortCount);
            Check.Range("baud", baud, 1, int.MaxValue);
            if (device != null && device.Length == 0)
                throw new ArgumentException("device must not be empty", "device");
            Library.Load();
            Port = port;
            Baud = baud;
            int opened;
            int errno;
            lock (opening)
            {
                string name = "KESTREL_COM" + port;
                string before = Environment.GetEnvironmentVariable(name);
                if (device != null)
                    Environment.SetEnvironmentVariable(name, device);
                try
                {
                    Device = DeviceOf(port);
                    errno = Invoke.Errno(() => Export<Native.PortOpen>.Call((uint)(port - 1), (uint)baud), out opened);
                }
                finally
                {
                    if (device != null)
                        Environment.SetEnvironmentVariable(name, before);
                }
            }
            if (opened < 0)
                throw new PortOpenException(Device, port, baud, errno);
            handle = new PortHandle(opened);
        }

        /// <summary>The COM number, 1 to 8.</summary>
        public int Port { get; private set; }

        /// <summary>The rate.</summary>
        public int Baud { get; private set; }

        /// <summary>The device the library opened.</summary>
        public string Device { get; private set; }

        /// <summary>True until <see cref="Dispose"/>.</summary>
        public bool IsOpen
        {
            get
            {
                lock (gate)
                    return !handle.IsClosed;
            }
        }

        /// <summary>The device the library opens for COM <paramref name="port"/>, by the library's
        /// rule.</summary>
        /// <param name="port">The COM number, 1 to 8.</param>
        /// <returns><c>$KESTREL_COMn</c> when set and not empty, else the system's name.</returns>
        public static string DeviceOf(int port)
        {
            Check.Range("port", port, 1, Ranges.PortCount);
            string set = Environment.GetEnvironmentVariable("KESTREL_COM" + port);
            if (!string.IsNullOrEmpty(set))
                return set;
            return Platform.IsWindows ? @"\\.\COM" + port : "/dev/ttyS" + (port - 1);
        }

        /// <summary>Closes the port (sends nothing; the RF field stays as it is). Waits for a call
        /// in progress on another thread; a second Dispose does nothing.</summary>
        public void Dispose()
        {
            lock (gate)
                handle.Dispose();
        }

        /// <summary>"Kestrel.Reader COM1 '/dev/pts/7' 9600 baud, open".</summary>
        /// <returns>The description.</returns>
        public override string ToString()
        {
            return string.Format("Kestrel.Reader COM{0} '{1}' {2} baud, {3}", Port, Device, Baud,
                                 IsOpen ? "open" : "closed");
        }

        // ---- reader control --------------------------------------------------

        /// <summary>Switches the reader's RF field on (<c>PowerOn</c>). Tag commands need it.</summary>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void RfOn()
        {
            Run<Native.PowerOn>((f, h) => f(h));
        }

        /// <summary>Switches the RF field off (<c>PowerOff</c>).</summary>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void RfOff()
        {
            Run<Native.PowerOff>((f, h) => f(h));
        }

        /// <summary>Checks that the reader answers (<c>get_status</c>). It sends the same command
        /// as <see cref="RfOff"/>: the field is off afterwards.</summary>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void Status()
        {
            Run<Native.get_status>((f, h) => f(h));
        }

        /// <summary>Makes the reader beep (<c>dv_beep</c>).</summary>
        /// <param name="value">0 to 255, sent to the reader as it is.</param>
        /// <exception cref="ArgumentOutOfRangeException">The value is out of range.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void Beep(int value)
        {
            Check.Range("value", value, 0, 255);
            Run<Native.dv_beep>((f, h) => f(h, (uint)value));
        }

        // ---- H4150 words -----------------------------------------------------

        /// <summary>User word 3 to 31 as 4 bytes (<c>rd_h4150_block</c>). A refusal by the reader
        /// throws with the reader's own status as the result.</summary>
        /// <param name="word">The word number.</param>
        /// <returns>The 4 bytes, byte 0 first on the wire.</returns>
        /// <exception cref="ArgumentOutOfRangeException">The word is out of range.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] H4150Read(int word)
        {
            Check.Range("word", word, Ranges.H4150FirstUserWord, Ranges.H4150LastUserWord);
            return Read<Native.rd_h4150_block>(4, (f, h, b) => f(h, (uint)word, b));
        }

        /// <summary>Writes word 2 to 31 with 4 bytes (<c>write_h4150_block</c>); not read
        /// back.</summary>
        /// <param name="word">The word number.</param>
        /// <param name="data">4 bytes.</param>
        /// <exception cref="ArgumentOutOfRangeException">The word is out of range.</exception>
        /// <exception cref="ArgumentNullException">The data is null.</exception>
        /// <exception cref="ArgumentException">The data is not 4 bytes.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void H4150Write(int word, byte[] data)
        {
            Check.Range("word", word, Ranges.H4150FirstWritableWord, Ranges.H4150LastUserWord);
            Check.Length("data", data, 4);
            Run<Native.write_h4150_block>((f, h) => f(h, (uint)word, data));
        }

        /// <summary>The tag's serial number, 4 bytes (<c>rdsn_h4150</c>).</summary>
        /// <returns>The 4 bytes.</returns>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] H4150ReadSerialNumber()
        {
            return Read<Native.rdsn_h4150>(4, (f, h, b) => f(h, b));
        }

        /// <summary>The tag's identification, 4 bytes (<c>rdid_h4150</c>).</summary>
        /// <returns>The 4 bytes.</returns>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] H4150ReadId()
        {
            return Read<Native.rdid_h4150>(4, (f, h, b) => f(h, b));
        }

        /// <summary>The protection word, word 1 (<c>rdpw_h4150</c>).</summary>
        /// <returns>The 4 bytes.</returns>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] H4150ReadProtectionWord()
        {
            return Read<Native.rdpw_h4150>(4, (f, h, b) => f(h, b));
        }

        /// <summary>The control word, word 2 (<c>rdcw_h4150</c>).</summary>
        /// <returns>The 4 bytes.</returns>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] H4150ReadControlWord()
        {
            return Read<Native.rdcw_h4150>(4, (f, h, b) => f(h, b));
        }

        /// <summary>Writes the protection word with 4 bytes (<c>write_h4150_ptword</c>).</summary>
        /// <param name="data">4 bytes.</param>
        /// <exception cref="ArgumentNullException">The data is null.</exception>
        /// <exception cref="ArgumentException">The data is not 4 bytes.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void H4150WriteProtectionWord(byte[] data)
        {
            Check.Length("data", data, 4);
            Run<Native.write_h4150_ptword>((f, h) => f(h, data));
        }

        /// <summary>Writes the control word with 4 bytes (<c>write_h4150_ctword</c>).</summary>
        /// <param name="data">4 bytes.</param>
        /// <exception cref="ArgumentNullException">The data is null.</exception>
        /// <exception cref="ArgumentException">The data is not 4 bytes.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void H4150WriteControlWord(byte[] data)
        {
            Check.Length("data", data, 4);
            Run<Native.write_h4150_ctword>((f, h) => f(h, data));
        }

        /// <summary>Presents the 4-byte password to the tag in the field (<c>csc_h4150</c>).</summary>
        /// <param name="password">4 bytes.</param>
        /// <exception cref="ArgumentNullException">The password is null.</exception>
        /// <exception cref="ArgumentException">The password is not 4 bytes.</exception>
        /// <exception cref="ReaderException">The call failed (errno EPERM: wrong password).</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void H4150Login(byte[] password)
        {
            Check.Length("password", password, 4);
            Run<Native.csc_h4150>((f, h) => f(h, password));
        }

        /// <summary>Sends <paramref name="first"/> then <paramref name="second"/>, 4 bytes each,
        /// with the change-password command (<c>write_h4150_password</c>). Which one the tag takes
        /// as the current password is the reader's rule.</summary>
        /// <param name="first">4 bytes, sent first (the current password, by the usual rule).</param>
        /// <param name="second">4 bytes, sent second.</param>
        /// <exception cref="ArgumentNullException">A password is null.</exception>
        /// <exception cref="ArgumentException">A password is not 4 bytes.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void H4150ChangePassword(byte[] first, byte[] second)
        {
            Check.Length("first", first, 4);
            Check.Length("second", second, 4);
            Run<Native.write_h4150_password>((f, h) => f(h, first, second));
        }

        // ---- H4150 bytes and ranges -----------------------------------------

        /// <summary>Sets byte <paramref name="index"/> of user word <paramref name="word"/> to
        /// <paramref name="value"/> (<c>write_byte</c>: the word is read, changed and written
        /// back).</summary>
        /// <param name="word">3 to 31.</param>
        /// <param name="index">0 to 3.</param>
        /// <param name="value">0 to 255.</param>
        /// <exception cref="ArgumentOutOfRangeException">An argument is out of range.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void H4150WriteByte(int word, int index, int value)
        {
            Check.Range("word", word, Ranges.H4150FirstUserWord, Ranges.H4150LastUserWord);
            Check.Range("index", index, 0, 3);
            Check.Range("value", value, 0, 255);
            Run<Native.write_byte>((f, h) => f(h, (uint)word, (uint)index, (uint)value));
        }

        /// <summary><paramref name="length"/> bytes of the 116-byte user area from byte address
        /// <paramref name="start"/> (<c>read_h4150_buffer</c>: word by word).</summary>
        /// <param name="start">0 to 115.</param>
        /// <param name="length">1 to 116 - start.</param>
        /// <returns>The bytes.</returns>
        /// <exception cref="ArgumentOutOfRangeException">An argument is out of range.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] H4150ReadBuffer(int start, int length)
        {
            Check.Range("start", start, 0, Ranges.H4150UserBytes - 1);
            Check.Range("length", length, 1, Ranges.H4150UserBytes - start);
            return Read<Native.read_h4150_buffer>(length, (f, h, b) => f(h, (uint)start, (uint)length, b));
        }

        /// <summary>Writes <paramref name="data"/> into the user area at byte address
        /// <paramref name="start"/> (<c>write_h4150_buffer</c>). Partly covered words are read
        /// first and keep their other bytes. If a word write fails, the words before it stay
        /// written (result 3).</summary>
        /// <param name="start">0 to 115.</param>
        /// <param name="data">1 to 116 - start bytes.</param>
        /// <exception cref="ArgumentOutOfRangeException">The start is out of range.</exception>
        /// <exception cref="ArgumentNullException">The data is null.</exception>
        /// <exception cref="ArgumentException">The data is empty or too long.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void H4150WriteBuffer(int start, byte[] data)
        {
            Check.Range("start", start, 0, Ranges.H4150UserBytes - 1);
            Check.Length("data", data, 1, Ranges.H4150UserBytes - start);
            Run<Native.write_h4150_buffer>((f, h) => f(h, (uint)start, (uint)data.Length, data));
        }

        // ---- reader EEPROM --------------------------------------------------

        /// <summary><paramref name="count"/> bytes of the reader's EEPROM block
        /// <paramref name="block"/> from <paramref name="offset"/> (<c>read_eep_buffer</c>);
        /// offset + count is at most 8. A count of 0 still asks the reader.</summary>
        /// <param name="block">0 to 31.</param>
        /// <param name="offset">0 to 8.</param>
        /// <param name="count">0 to 8 - offset.</param>
        /// <returns>The bytes.</returns>
        /// <exception cref="ArgumentOutOfRangeException">An argument is out of range.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] EepromRead(int block, int offset, int count)
        {
            Check.Range("block", block, 0, Ranges.EepromBlocks - 1);
            Check.Range("offset", offset, 0, Ranges.EepromBlockSize);
            Check.Range("count", count, 0, Ranges.EepromBlockSize - offset);
            return Read<Native.read_eep_buffer>(count, (f, h, b) => f(h, (uint)block, (uint)offset, (uint)count, b));
        }

        /// <summary>Writes <paramref name="data"/> into the reader's EEPROM block
        /// <paramref name="block"/> at <paramref name="offset"/> (<c>write_eep_buffer</c>);
        /// offset + length is at most 8.</summary>
        /// <param name="block">0 to 31.</param>
        /// <param name="offset">0 to 8.</param>
        /// <param name="data">0 to 8 - offset bytes.</param>
        /// <exception cref="ArgumentOutOfRangeException">The block or offset is out of range.</exception>
        /// <exception cref="ArgumentNullException">The data is null.</exception>
        /// <exception cref="ArgumentException">The data is too long.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void EepromWrite(int block, int offset, byte[] data)
        {
            Check.Range("block", block, 0, Ranges.EepromBlocks - 1);
            Check.Range("offset", offset, 0, Ranges.EepromBlockSize);
            Check.Length("data", data, 0, Ranges.EepromBlockSize - offset);
            byte[] source = data.Length > 0 ? data : new byte[1];
            Run<Native.write_eep_buffer>((f, h) => f(h, (uint)block, (uint)offset, (uint)data.Length, source));
        }

        // ---- EM4469 and H4100 -----------------------------------------------

        /// <summary>EM4469 block 0, 1 or 4 to 15 as 4 bytes (<c>Em4469_ReadBlock</c>).</summary>
        /// <param name="block">The block (see <see cref="Ranges.Em4469Readable"/>).</param>
        /// <returns>The 4 bytes.</returns>
        /// <exception cref="ArgumentOutOfRangeException">The block cannot be read.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] Em4469Read(int block)
        {
            Check.Em4469Readable(block);
            return Read<Native.Em4469_ReadBlock>(4, (f, h, b) => f(h, (uint)block, b));
        }

        /// <summary>Writes EM4469 block 2 or 4 to 15 with 4 bytes (<c>Em4469_WriteBlock</c>;
        /// block 2 is the login password).</summary>
        /// <param name="block">The block (see <see cref="Ranges.Em4469Writable"/>).</param>
        /// <param name="data">4 bytes.</param>
        /// <exception cref="ArgumentOutOfRangeException">The block cannot be written.</exception>
        /// <exception cref="ArgumentNullException">The data is null.</exception>
        /// <exception cref="ArgumentException">The data is not 4 bytes.</exception>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void Em4469Write(int block, byte[] data)
        {
            if (!Ranges.Em4469Writable(block))
                throw new ArgumentOutOfRangeException("block", block, string.Format(
                    "block must be {0} or from {1} to {2}", Ranges.Em4469PasswordBlock,
                    Ranges.Em4469FirstDataBlock, Ranges.Em4469LastDataBlock));
            Check.Length("data", data, 4);
            Run<Native.Em4469_WriteBlock>((f, h) => f(h, (uint)block, data));
        }

        /// <summary>Logs in to the EM4469 tag in the field with its 4-byte password
        /// (<c>Em4469_Login</c>).</summary>
        /// <param name="password">4 bytes.</param>
        /// <exception cref="ArgumentNullException">The password is null.</exception>
        /// <exception cref="ArgumentException">The password is not 4 bytes.</exception>
        /// <exception cref="ReaderException">The call failed (errno EPERM: wrong password).</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public void Em4469Login(byte[] password)
        {
            Check.Length("password", password, 4);
            Run<Native.Em4469_Login>((f, h) => f(h, password));
        }

        /// <summary>The H4100 tag's four bytes (<c>read_h4100</c>).</summary>
        /// <returns>The 4 bytes.</returns>
        /// <exception cref="ReaderException">The call failed.</exception>
        /// <exception cref="ObjectDisposedException">The Reader is closed.</exception>
        public byte[] H4100Read()
        {
            return Read<Native.read_h4100>(4, (f, h, b) => f(h, b));
        }

        // ---- tags that come and go ------------------------------------------

        /// <summary>Polls for a tag and yields a <see cref="TagEvent"/> when one arrives or leaves.
        /// A poll that fails (no tag, no reply) is a miss; a tag leaves after two misses in a row,
        /// so one failed read is no departure. A different tag read in place of the present one is
        /// a departure and an arrival. Each poll holds the Reader's lock only for its read, so other
        /// calls on the Reader run in between.</summary>
        /// <param name="tag">What to read: <see cref="TagType.H4100"/> (<c>read_h4100</c>) or
        /// <see cref="TagType.Em4469"/> (<c>Em4469_ReadBlock</c> of <paramref name="block"/>).</param>
        /// <param name="block">The EM4469 block (0, 1 or 4 to 15); -1 for an H4100 watch.</param>
        /// <param name="interval">From the start of one poll to the start of the next; null: 200
        /// ms. A poll that overran starts the next interval from its end.</param>
        /// <param name="polls">Stop after this many polls; null: until cancelled.</param>
        /// <param name="cancellation">Ends the watch between polls (a poll in progress finishes
        /// first: at most 1000 ms) with <see cref="OperationCanceledException"/>.</param>
        /// <returns>The events, as they happen.</returns>
        /// <exception cref="ArgumentException">The tag and block do not go together, or the interval
        /// or polls are negative (thrown at once, not at the first event).</exception>
        /// <exception cref="ReaderException">The reader went away (<see
        /// cref="ReaderException.ReaderLost"/>): thrown by the enumeration.</exception>
        /// <exception cref="ObjectDisposedException">The Reader was closed: thrown by the
        /// enumeration.</exception>
        public IEnumerable<TagEvent> Watch(TagType tag = TagType.H4100, int block = -1, TimeSpan? interval = null,
                                           int? polls = null,
                                           CancellationToken cancellation = default(CancellationToken))
        {
            Func<byte[]> read;
            if (tag == TagType.H4100)
            {
                if (block != -1)
                    throw new ArgumentException("an H4100 watch takes no block", "block");
                read = H4100Read;
            }
            else if (tag == TagType.Em4469)
            {
                Check.Em4469Readable(block);
                read = () => Em4469Read(block);
            }
            else
            {
                throw new ArgumentException("tag must be TagType.H4100 or TagType.Em4469", "tag");
            }
            TimeSpan every = interval ?? TimeSpan.FromMilliseconds(200);
            if (every < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException("interval", every, "interval must be 0 or more");
            if (polls.HasValue && polls.Value < 0)
                throw new ArgumentOutOfRangeException("polls", polls.Value, "polls must be 0 or more");
            return TagWatch.Run(read, every, polls, cancellation);
        }

        // ---- plumbing ----------------------------------------------------------

        int OpenHandle()
        {
            if (handle.IsClosed)
                throw new ObjectDisposedException("Reader", "the reader on COM" + Port + " is closed");
            return (int)handle.DangerousGetHandle();
        }

        void Run<T>(Func<T, int, ushort> call) where T : class
        {
            lock (gate)
            {
                int h = OpenHandle();
                int result;
                int errno = Invoke.Errno(() => call(Export<T>.Call, h), out result);
                if (result != 0)
                    throw new ReaderException(typeof(T).Name, result, errno);
            }
        }

        byte[] Read<T>(int count, Func<T, int, byte[], ushort> call) where T : class
        {
            var buffer = new byte[Math.Max(count, 1)];
            Run<T>((f, h) => call(f, h, buffer));
            if (count == buffer.Length)
                return buffer;
            var data = new byte[count];
            Array.Copy(buffer, data, count);
            return data;
        }

        // The port handle: closed once, by Dispose or, for a Reader never disposed, by the
        // finalizer.
        sealed class PortHandle : SafeHandle
        {
            internal PortHandle(int port) : base(new IntPtr(Ranges.NoPort), true)
            {
                SetHandle(new IntPtr(port));
            }

            public override bool IsInvalid
            {
                get { return handle.ToInt64() < 0; }
            }

            protected override bool ReleaseHandle()
            {
                return Export<Native.PortClose>.Call((int)handle) == 0;
            }
        }
    }

    // The argument checks, with the library's ranges.
    static class Check
    {
        internal static void Range(string name, int value, int least, int most)
        {
            if (value < least || value > most)
                throw new ArgumentOutOfRangeException(name, value, string.Format("{0} must be from {1} to {2}", name, least, most));
        }

        internal static void Length(string name, byte[] data, int length)
        {
            if (data == null)
                throw new ArgumentNullException(name);
            if (data.Length != length)
                throw new ArgumentException(string.Format("{0} must be {1} bytes, not {2}", name, length, data.Length), name);
        }

        internal static void Length(string name, byte[] data, int least, int most)
        {
            if (data == null)
                throw new ArgumentNullException(name);
            if (data.Length < least || data.Length > most)
                throw new ArgumentException(string.Format("{0} must be {1} to {2} bytes, not {3}", name, least, most, data.Length), name);
        }

        internal static void Em4469Readable(int block)
        {
            if (!Ranges.Em4469Readable(block))
                throw new ArgumentOutOfRangeException("block", block, string.Format(
                    "block must be 0, 1 or from {0} to {1}", Ranges.Em4469FirstDataBlock, Ranges.Em4469LastDataBlock));
        }
    }
}
