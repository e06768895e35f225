# Cross build for 32-bit hard-float ARM (Debian armhf); tests run under qemu-user.
set(kestrel_triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(kestrel_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
