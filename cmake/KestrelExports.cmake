# Everything that names the library's exports, made from library/exports.txt
# into ${PROJECT_BINARY_DIR}/exports/:
#   names.txt               one name a line (what the .so and .dll are checked against)
#   kestrel.map             the version script of the Linux linker
#   kestrel.def             the undecorated .def (64-bit link, and what the zip ships)
#   kestrel-stdcall.def     the .def with @N, for the 32-bit __stdcall link
#   kestrel_export_names.h  KESTREL_EXPORT_NAMES, the names as C strings
# and sets KESTREL_EXPORTS (the names) and KESTREL_EXPORTS_DIR.
set(kestrel_exports_list ${PROJECT_SOURCE_DIR}/library/exports.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kestrel_exports_list})
file(STRINGS ${kestrel_exports_list} kestrel_export_lines REGEX "^[A-Za-z_]")

set(KESTREL_EXPORTS)
set(names "")
set(map "")
set(def "")
set(stdcall_def "")
set(c_names "")
foreach(line IN LISTS kestrel_export_lines)
  if(NOT line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) +([0-9]+)$")
    message(FATAL_ERROR "${kestrel_exports_list}: not NAME BYTES: '${line}'")
  endif()
  list(APPEND KESTREL_EXPORTS ${CMAKE_MATCH_1})
  string(APPEND names "${CMAKE_MATCH_1}\n")
  string(APPEND map "    ${CMAKE_MATCH_1};\n")
  string(APPEND def "    ${CMAKE_MATCH_1}\n")
  string(APPEND stdcall_def "    ${CMAKE_MATCH_1}@${CMAKE_MATCH_2}\n")
  string(APPEND c_names "    \"${CMAKE_MATCH_1}\", \\\n")
endforeach()
list(LENGTH KESTREL_EXPORTS count)

# Written as they are (no variable substitution), and only when they change,
# so that a reconfigure relinks nothing.
function(kestrel_exports_write file content)
  file(WRITE ${KESTREL_EXPORTS_DIR}/${file}.new "${content}")
  configure_file(${KESTREL_EXPORTS_DIR}/${file}.new ${KESTREL_EXPORTS_DIR}/${file} COPYONLY)
endfunction()

set(KESTREL_EXPORTS_DIR ${PROJECT_BINARY_DIR}/exports)
set(made "made from library/exports.txt: edit that list")
kestrel_exports_write(names.txt "${names}")
kestrel_exports_write(kestrel.map "/* ${made} */\n{\n  global:\n${map}  local: *;\n};\n")
# The undecorated .def ships in the Windows zip too: it says what it is, not where it comes from.
set(def_head "LIBRARY kestrel.dll\nEXPORTS\n")
kestrel_exports_write(kestrel.def "; kestrel.dll exports these ${count} names, undecorated, and nothing else.\n${def_head}${def}")
kestrel_exports_write(kestrel-stdcall.def "; ${made}\n; the 32-bit link: __stdcall names carry @N, --kill-at strips it.\n${def_head}${stdcall_def}")
kestrel_exports_write(kestrel_export_names.h "/* ${made} */\n#define KESTREL_EXPORT_NAMES \\\n${c_names}\n")
unset(names)
unset(map)
unset(def)
unset(stdcall_def)
unset(c_names)
