using System;
using System.Reflection;
using System.Runtime.CompilerServices;

[assembly: AssemblyTitle("Kestrel")]
[assembly: AssemblyDescription("The .NET binding of libkestrel, the library for the low-frequency RFID reader")]
[assembly: CLSCompliant(true)]
// The tests call the exports directly, to see what the marshalling hands the library.
[assembly: InternalsVisibleTo("Kestrel.Tests")]
[assembly: InternalsVisibleTo("KestrelProbe")]
