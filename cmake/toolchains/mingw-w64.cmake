# The part both mingw-w64 toolchain files share; not a toolchain file itself.
# The including file sets CMAKE_SYSTEM_PROCESSOR and KESTREL_MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)
# The posix-threads flavour: Debian's default for this triplet, and what
# libstdc++'s <thread> and <mutex> need.
find_program(CMAKE_C_COMPILER NAMES ${KESTREL_MINGW_TRIPLET}-gcc-posix ${KESTREL_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTREL_MINGW_TRIPLET}-g++-posix ${KESTREL_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KESTREL_MINGW_TRIPLET}-windres)
find_program(KESTREL_DLLTOOL NAMES ${KESTREL_MINGW_TRIPLET}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
