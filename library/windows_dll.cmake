# kestrel.dll: exactly the undecorated names of the export list, the mingw
# runtime linked in (the DLL imports only KERNEL32 and the C runtime), and an
# import library made from the .def, so that C programs link by those names.
# Both .def files are made from library/exports.txt (cmake/KestrelExports.cmake).

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # __stdcall names carry @N; --kill-at exports them without it. ld's own
  # import library would then be useless (it asks for PortOpen@8), so the
  # one from dlltool -k replaces it.
  set(kestrel_link_def ${KESTREL_EXPORTS_DIR}/kestrel-stdcall.def)
  set(kestrel_kill_at -k)
  target_link_options(kestrel PRIVATE -Wl,--kill-at)
else()
  set(kestrel_link_def ${KESTREL_EXPORTS_DIR}/kestrel.def)
  set(kestrel_kill_at)
endif()

if(NOT KESTREL_DLLTOOL)
  find_program(KESTREL_DLLTOOL NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool dlltool REQUIRED)
endif()

set_target_properties(kestrel PROPERTIES
  PREFIX ""
  IMPORT_PREFIX "lib"
  LINK_DEPENDS ${kestrel_link_def})
target_link_options(kestrel PRIVATE ${kestrel_link_def} -static-libgcc -static)
# CMake adds libstdc++ and libgcc_s to a library with C++ objects even when it
# links as C; mingw's libgcc_s.a imports libgcc_s_*.dll (32-bit builds call it
# for 64-bit divisions). libgcc comes in statically through the driver instead.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
add_custom_command(TARGET kestrel POST_BUILD
  COMMAND ${KESTREL_DLLTOOL} -d ${kestrel_link_def} -D kestrel.dll ${kestrel_kill_at}
          -l $<TARGET_LINKER_FILE:kestrel>
  COMMENT "Import library of kestrel.dll from its .def"
  VERBATIM)
