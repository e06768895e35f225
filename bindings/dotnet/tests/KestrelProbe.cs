// What the assembly declares and does, for the checks that run it in a process of their own:
//   declarations   each export: name, calling convention, result and parameter types
//   em4469         for each block number on standard input: "block readable writable" (0 or 1)
//   load           where the library loads from, or the exception, for Library.Load and for
//                  the first call that needs the library
using System;
using System.Linq;
using System.Runtime.InteropServices;
using Kestrel;

static class KestrelProbe
{
    static string TypeName(Type type)
    {
        return type == typeof(byte[]) ? "byte[]" : type == typeof(string) ? "string" : type.Name;
    }

    static int Main(string[] args)
    {
        switch (args.Length > 0 ? args[0] : "")
        {
        case "declarations":
            foreach (Type export in Library.Exports.OrderBy(t => t.Name, StringComparer.Ordinal))
            {
                var convention = (UnmanagedFunctionPointerAttribute)Attribute.GetCustomAttribute(
                    export, typeof(UnmanagedFunctionPointerAttribute));
                var invoke = export.GetMethod("Invoke");
                Console.WriteLine("{0} {1} {2} {3}", export.Name,
                                  convention == null ? "none" : convention.CallingConvention.ToString(),
                                  TypeName(invoke.ReturnType),
                                  string.Join(",", invoke.GetParameters().Select(p => TypeName(p.ParameterType))));
            }
            return 0;
        case "em4469":
            string line;
            while ((line = Console.ReadLine()) != null)
                foreach (string word in line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries))
                {
                    long block = long.Parse(word);
                    bool fits = block <= int.MaxValue;
                    Console.WriteLine("{0} {1} {2}", block, fits && Ranges.Em4469Readable((int)block) ? 1 : 0,
                                      fits && Ranges.Em4469Writable((int)block) ? 1 : 0);
                }
            return 0;
        case "load":
            Action[] steps = { Library.Load, () => Codec.ToHex(new byte[] { 1 }) };
            foreach (Action step in steps)
            {
                try
                {
                    step();
                    Console.WriteLine("loaded " + Library.LoadedFrom);
                }
                catch (Exception e)
                {
                    Console.WriteLine(e.GetType().Name + ": " + e.Message);
                }
            }
            return 0;
        default:
            Console.Error.WriteLine("usage: KestrelProbe.exe declarations|em4469|load");
            return 2;
        }
    }
}
