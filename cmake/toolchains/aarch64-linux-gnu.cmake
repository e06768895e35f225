# Cross build for 64-bit ARM (Debian arm64); tests run under qemu-user.
set(kestrel_triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(kestrel_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
