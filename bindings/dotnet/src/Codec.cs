using System;
using System.Text;

namespace Kestrel
{
    /// <summary>The library's hex text codec (<c>HexToAsc</c>, <c>AscToHex</c>).</summary>
    public static class Codec
    {
        // The codec's count is 16-bit (the library cuts wider counts): longer data goes through
        // in pieces.
        const int Chunk = 0xFFFF;

        /// <summary>Upper-case hex text of <paramref name="data"/> (<c>HexToAsc</c>).</summary>
        /// <param name="data">Any bytes.</param>
        /// <returns>Two characters a byte, high nibble first.</returns>
        /// <exception cref="ArgumentNullException">The data is null.</exception>
        /// <exception cref="DllNotFoundException">The library cannot be loaded.</exception>
        public static string ToHex(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            Library.Load();
            var text = new StringBuilder(2 * data.Length);
            for (int at = 0; at < data.Length; at += Chunk)
            {
                int count = Math.Min(Chunk, data.Length - at);
                var piece = new byte[count];
                Array.Copy(data, at, piece, 0, count);
                var output = new byte[2 * count];
                Export<Native.HexToAsc>.Call(piece, output, (uint)count);
                text.Append(Encoding.ASCII.GetString(output));
            }
            return text.ToString();
        }

        /// <summary>The bytes of hex text, either case (<c>AscToHex</c>).</summary>
        /// <param name="text">Two hex digits a byte.</param>
        /// <returns>The bytes.</returns>
        /// <exception cref="ArgumentNullException">The text is null.</exception>
        /// <exception cref="FormatException">The text is not hex (an odd length, a character that is
        /// not a hex digit).</exception>
        /// <exception cref="DllNotFoundException">The library cannot be loaded.</exception>
        public static byte[] FromHex(string text)
        {
            if (text == null)
                throw new ArgumentNullException("text");
            if (text.Length % 2 != 0)
                throw new FormatException("hex text needs two digits a byte");
            // The string goes to the library as 8-bit text: anything beyond ASCII is no hex digit.
            foreach (char c in text)
                if (c == 0 || c > 0x7F)
                    throw new FormatException(ResultCodes.Describe("AscToHex", 1, 0));
            Library.Load();
            var data = new byte[text.Length / 2];
            for (int at = 0; at < data.Length; at += Chunk)
            {
                int count = Math.Min(Chunk, data.Length - at);
                var output = new byte[count];
                if (Export<Native.AscToHex>.Call(text.Substring(2 * at, 2 * count), output, (uint)count) != 0)
                    throw new FormatException(ResultCodes.Describe("AscToHex", 1, 0));
                Array.Copy(output, 0, data, at, count);
            }
            return data;
        }
    }
}
