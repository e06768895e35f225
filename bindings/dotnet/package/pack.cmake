# Packs Kestrel.VERSION.nupkg with Debian's nuget, offline, from what is built at this moment:
# the assembly, the native build's library (linux-x64), and the libraries of the other trees
# of the checkout that exist (build-arm64, build-armhf, build-win64, build-win32). Run as
#   cmake -DNUGET= -DVERSION= -DASSEMBLY= -DNATIVE= -DROOT= -DOUT= -DNUSPEC= -P pack.cmake
# OUT/runtimes.txt then names the runtimes packed, one a line.
set(stage ${OUT}/stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/lib/net45)
cmake_path(GET ASSEMBLY PARENT_PATH assembly_dir)
file(COPY ${ASSEMBLY} ${assembly_dir}/Kestrel.xml DESTINATION ${stage}/lib/net45)

# runtime identifier, the library's file in that tree, the name it has in the package
set(runtimes
  "linux-x64|${NATIVE}|libkestrel.so.1"
  "linux-arm64|${ROOT}/build-arm64/library/libkestrel.so.1|libkestrel.so.1"
  "linux-arm|${ROOT}/build-armhf/library/libkestrel.so.1|libkestrel.so.1"
  "win-x64|${ROOT}/build-win64/library/kestrel.dll|kestrel.dll"
  "win-x86|${ROOT}/build-win32/library/kestrel.dll|kestrel.dll")
set(packed)
foreach(entry IN LISTS runtimes)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 rid)
  list(GET fields 1 file)
  list(GET fields 2 name)
  if(EXISTS ${file})
    file(MAKE_DIRECTORY ${stage}/runtimes/${rid}/native)
    # The file itself, not a link: a package holds no links.
    file(COPY_FILE ${file} ${stage}/runtimes/${rid}/native/${name})
    list(APPEND packed ${rid})
  endif()
endforeach()
list(JOIN packed ", " runtimes_text)
set(version ${VERSION})
set(runtimes ${runtimes_text})
configure_file(${NUSPEC} ${stage}/Kestrel.nuspec @ONLY)

# nuget keeps its settings and caches under $HOME: a home of its own here.
file(MAKE_DIRECTORY ${OUT}/home)
file(REMOVE ${OUT}/Kestrel.${VERSION}.nupkg)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${OUT}/home XDG_CONFIG_HOME=${OUT}/home/.config
          ${NUGET} pack ${stage}/Kestrel.nuspec -BasePath ${stage} -OutputDirectory ${OUT} -NoPackageAnalysis
          -NonInteractive
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT EXISTS ${OUT}/Kestrel.${VERSION}.nupkg)
  message(FATAL_ERROR "nuget pack failed (${status}):\n${output}")
endif()
list(JOIN packed "\n" lines)
file(WRITE ${OUT}/runtimes.txt "${lines}\n")
message(STATUS "packed ${OUT}/Kestrel.${VERSION}.nupkg with the native library for ${runtimes_text}")
