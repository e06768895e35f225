// A program of an integrator's: it uses only the installed package. It writes an H4150 word
// and reads it back on the reader named by its argument, then says where the library came from.
using System;
using Kestrel;

static class TagRoundTrip
{
    static int Main(string[] args)
    {
        using (var reader = new Reader(port: 1, baud: 9600, device: args[0]))
        {
            reader.RfOn();
            reader.H4150Write(7, new byte[] { 0xCA, 0xFE, 0x80, 0x01 });
            Console.WriteLine("word 7: " + Codec.ToHex(reader.H4150Read(7)));
            try
            {
                reader.H4150Read(40);
            }
            catch (ArgumentOutOfRangeException e)
            {
                Console.WriteLine("refused: " + e.ParamName);
            }
            reader.RfOff();
        }
        Console.WriteLine("library: " + Library.LoadedFrom);
        return 0;
    }
}
