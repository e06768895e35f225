# The NuGet package (filled in below).
