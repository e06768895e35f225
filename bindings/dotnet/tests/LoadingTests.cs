using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using NUnit.Framework;

namespace Kestrel.Tests
{
    // Where the library comes from: $KESTREL_LIBRARY, beside the assembly, the package's runtimes
    // folder, the system's search path. Each case loads it in a process of its own (a process
    // loads it once), with LD_LIBRARY_PATH set here, so that a kestrel installed on the machine
    // changes nothing.
    [TestFixture]
    class Loading
    {
        static readonly string Built = Environment.GetEnvironmentVariable("KESTREL_LIBRARY");
        static readonly string Probe = Environment.GetEnvironmentVariable("KESTREL_PROBE");

        static string[] Load(string probe, string library, string libraryPath = null)
        {
            var environment = new Dictionary<string, string>
            {
                { "KESTREL_LIBRARY", library },
                { "LD_LIBRARY_PATH", libraryPath ?? "/nonexistent" },
            };
            int status;
            string output = Child.Run(Environment.GetEnvironmentVariable("KESTREL_MONO"), "\"" + probe + "\" load",
                                      environment, out status);
            Assert.AreEqual(0, status, output);
            return output.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries);
        }

        // The probe and the assembly copied to a folder of their own, with the library (the file,
        // not the development link) at the given place under it, if any.
        static string CopyTo(string folder, string assemblies, string library)
        {
            Directory.CreateDirectory(Path.Combine(folder, assemblies));
            foreach (string file in new[] { Probe, typeof(Reader).Assembly.Location })
                File.Copy(file, Path.Combine(folder, assemblies, Path.GetFileName(file)));
            if (library != null)
            {
                string at = Path.Combine(folder, library);
                Directory.CreateDirectory(Path.GetDirectoryName(at));
                File.Copy(Built, at);
            }
            return Path.Combine(folder, assemblies, Path.GetFileName(Probe));
        }

        [Test]
        public void TheOrderOfPlaces()
        {
            CollectionAssert.AreEqual(new[] { Built }, Library.Candidates());
            Environment.SetEnvironmentVariable("KESTREL_LIBRARY", null);
            try
            {
                string here = Path.GetDirectoryName(typeof(Reader).Assembly.Location);
                string package = Path.GetFullPath(Path.Combine(here, "..", ".."));
                CollectionAssert.AreEqual(new[]
                {
                    Path.Combine(here, "libkestrel.so.1"),
                    Path.Combine(here, "runtimes/linux-x64/native/libkestrel.so.1"),
                    Path.Combine(here, "runtimes/linux-arm64/native/libkestrel.so.1"),
                    Path.Combine(package, "runtimes/linux-x64/native/libkestrel.so.1"),
                    Path.Combine(package, "runtimes/linux-arm64/native/libkestrel.so.1"),
                    "libkestrel.so.1",
                }, Library.Candidates());
            }
            finally
            {
                Environment.SetEnvironmentVariable("KESTREL_LIBRARY", Built);
            }
            Assert.AreEqual("libkestrel.so.1", Library.FileName);
        }

        [Test]
        public void BesideTheAssemblyThenThePackageThenTheSystemPath()
        {
            using (var folder = new TemporaryFolder())
            {
                string beside = CopyTo(Path.Combine(folder.Path, "a"), "", "libkestrel.so.1");
                string besideIt = "loaded " + Path.Combine(folder.Path, "a", "libkestrel.so.1");
                Assert.AreEqual(new[] { besideIt, besideIt }, Load(beside, null));
                string package = CopyTo(Path.Combine(folder.Path, "b"), "lib/net45", "runtimes/linux-x64/native/libkestrel.so.1");
                string inPackage = Path.Combine(folder.Path, "b", "runtimes/linux-x64/native/libkestrel.so.1");
                Assert.AreEqual(new[] { "loaded " + inPackage, "loaded " + inPackage }, Load(package, null));
                // Nothing of its own: the system's search path, which LD_LIBRARY_PATH leads.
                string alone = CopyTo(Path.Combine(folder.Path, "c"), "", null);
                Assert.AreEqual(new[] { "loaded libkestrel.so.1", "loaded libkestrel.so.1" },
                                Load(alone, null, Path.GetDirectoryName(Built)));
                string[] nowhere = Load(alone, null);
                StringAssert.StartsWith("DllNotFoundException: kestrel: cannot load the library; tried " +
                                        Path.Combine(folder.Path, "c", "libkestrel.so.1") + " (missing); ", nowhere[0]);
                StringAssert.Contains("; libkestrel.so.1 (libkestrel.so.1: cannot open shared object file", nowhere[0]);
                Assert.AreEqual(nowhere[0], nowhere[1]); // a failure is not remembered: looked for again
            }
        }

        [Test]
        public void AnExplicitChoiceIsNotSecondGuessed()
        {
            using (var folder = new TemporaryFolder())
            {
                string missing = Path.Combine(folder.Path, "nope.so");
                string beside = CopyTo(folder.Path, "", "libkestrel.so.1");
                CollectionAssert.AreEqual(Enumerable.Repeat("DllNotFoundException: kestrel: cannot load the library; tried " + missing +
                                                  " (missing)", 2), Load(beside, missing));
            }
        }

        [TestCase("libc.so.6")]
        [TestCase("libm.so.6")]
        public void ALibraryThatIsNotKestrel(string library)
        {
            CollectionAssert.AreEqual(Enumerable.Repeat("DllNotFoundException: kestrel: " + library + " was loaded but is not " +
                                              "libkestrel: it has no PortOpen (and 26 more of the 27 functions)", 2),
                            Load(Probe, library));
        }
    }
}
