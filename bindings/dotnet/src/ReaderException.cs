using System;
using System.Linq;
using System.Runtime.Serialization;
using System.Security.Permissions;

namespace Kestrel
{
    /// <summary>A library call returned a non-zero result. <see cref="Exception.Message"/> names the
    /// one cause, as kestrelctl prints it: "rd_h4150_block: result 1: no reply within 1000
    /// ms" (the result's meaning when the call left no errno).</summary>
    [Serializable]
    public class ReaderException : Exception
    {
        static readonly string[] lostReader = { "EIO", "ENXIO", "ENODEV", "ECONNRESET", "EPIPE", "EBADF" };

        /// <summary>A failure of <paramref name="operation"/> with its result and errno.</summary>
        /// <param name="operation">The export's name.</param>
        /// <param name="result">Its result.</param>
        /// <param name="errno">The errno it left, 0 for none.</param>
        public ReaderException(string operation, int result, int errno)
            : this(operation, result, errno, ResultCodes.Describe(operation, result, errno))
        {
        }

        /// <summary>A failure with a message of the caller's.</summary>
        /// <param name="operation">The export's name.</param>
        /// <param name="result">Its result.</param>
        /// <param name="errno">The errno it left, 0 for none.</param>
        /// <param name="message">The message.</param>
        protected ReaderException(string operation, int result, int errno, string message) : base(message)
        {
            Operation = operation;
            Result = result;
            Errno = errno;
        }

        /// <summary>Restores a serialized exception.</summary>
        /// <param name="info">The serialized data.</param>
        /// <param name="context">The source.</param>
        protected ReaderException(SerializationInfo info, StreamingContext context) : base(info, context)
        {
            Operation = info.GetString("Operation");
            Result = info.GetInt32("Result");
            Errno = info.GetInt32("Errno");
        }

        /// <summary>The export's name, e.g. <c>rd_h4150_block</c>.</summary>
        public string Operation { get; private set; }

        /// <summary>Its result (for some calls the reader's own status byte, 1 to 255).</summary>
        public int Result { get; private set; }

        /// <summary>Why this call failed, as the library left errno (the C library's number:
        /// ETIMEDOUT is 110 on Linux); 0 when it left none.</summary>
        public int Errno { get; private set; }

        /// <summary>The one-line reason for <see cref="Errno"/> ("no reply within 1000 ms"), from
        /// the library's table, else the system's text; null when <see cref="Errno"/> is 0.</summary>
        public string Reason
        {
            get { return ResultCodes.Reason(Operation, Errno); }
        }

        /// <summary>What <see cref="Result"/> means for this operation (every cause it may
        /// have).</summary>
        public string Meaning
        {
            get { return ResultCodes.Meaning(Operation, Result); }
        }

        /// <summary>True when <see cref="Errno"/> says the reader went away: the line hung up, the
        /// device vanished, the connection was reset or closed, or the handle is no longer open
        /// (EIO, ENXIO, ENODEV, ECONNRESET, EPIPE, EBADF). <see cref="Reader.Watch"/> throws
        /// these.</summary>
        public bool ReaderLost
        {
            get { return Errno != 0 && lostReader.Any(name => ResultCodes.ErrnoNamed(name) == Errno); }
        }

        /// <summary>Serializes the exception.</summary>
        /// <param name="info">Where to.</param>
        /// <param name="context">The destination.</param>
        [SecurityPermission(SecurityAction.Demand, SerializationFormatter = true)]
        public override void GetObjectData(SerializationInfo info, StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("Operation", Operation);
            info.AddValue("Result", Result);
            info.AddValue("Errno", Errno);
        }
    }

    /// <summary>A port that did not open (<c>PortOpen</c> returned -13). The message names the
    /// device, the COM number, the rate and the system's reason: "cannot open /dev/ttyS3 (COM4 at
    /// 9600 baud): No such file or directory".</summary>
    [Serializable]
    public class PortOpenException : ReaderException
    {
        /// <summary>A failed open.</summary>
        /// <param name="device">The device the library tried.</param>
        /// <param name="port">The COM number, 1 to 8.</param>
        /// <param name="baud">The rate.</param>
        /// <param name="errno">The errno <c>PortOpen</c> left.</param>
        public PortOpenException(string device, int port, int baud, int errno)
            : base("PortOpen", Ranges.NoPort, errno, Text(device, port, baud, errno))
        {
            Device = device;
            Port = port;
            Baud = baud;
        }

        /// <summary>Restores a serialized exception.</summary>
        /// <param name="info">The serialized data.</param>
        /// <param name="context">The source.</param>
        protected PortOpenException(SerializationInfo info, StreamingContext context) : base(info, context)
        {
            Device = info.GetString("Device");
            Port = info.GetInt32("Port");
            Baud = info.GetInt32("Baud");
        }

        /// <summary>The device that did not open.</summary>
        public string Device { get; private set; }

        /// <summary>The COM number, 1 to 8.</summary>
        public int Port { get; private set; }

        /// <summary>The rate asked for.</summary>
        public int Baud { get; private set; }

        /// <summary>Serializes the exception.</summary>
        /// <param name="info">Where to.</param>
        /// <param name="context">The destination.</param>
        [SecurityPermission(SecurityAction.Demand, SerializationFormatter = true)]
        public override void GetObjectData(SerializationInfo info, StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("Device", Device);
            info.AddValue("Port", Port);
            info.AddValue("Baud", Baud);
        }

        static string Text(string device, int port, int baud, int errno)
        {
            string why = errno == 0 ? ResultCodes.Meaning("PortOpen", Ranges.NoPort) : Platform.StrError(errno);
            if (errno != 0 && errno == ResultCodes.ErrnoNamed("EACCES"))
                why += "; on Debian, join the dialout group (or give the device a udev rule)";
            else if (errno != 0 && (errno == ResultCodes.ErrnoNamed("EBUSY") || errno == ResultCodes.ErrnoNamed("EWOULDBLOCK")))
                why += "; another program (or another Reader) has the port open";
            return string.Format("cannot open {0} (COM{1} at {2} baud): {3}", device, port, baud, why);
        }
    }
}
