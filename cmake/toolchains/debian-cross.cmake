# The part every Debian cross toolchain file here shares; not a toolchain file
# itself. The including file sets kestrel_triplet (the Debian multiarch triplet),
# CMAKE_SYSTEM_PROCESSOR and kestrel_qemu (the qemu-user program).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${kestrel_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${kestrel_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${kestrel_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The cross sysroot's loader must find its own libc first: the target's
# multiarch libc6 (found through the host's ld.so.cache) hangs pthread_create
# on arm64 and crashes it on armhf.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${kestrel_qemu};-L;/usr/${kestrel_triplet};-E;LD_LIBRARY_PATH=/usr/${kestrel_triplet}/lib)
# pkg-config reads the target's .pc files (kestreld's libsystemd and
# libmosquitto), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${kestrel_triplet}/pkgconfig:/usr/share/pkgconfig)
