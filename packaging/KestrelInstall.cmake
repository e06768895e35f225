# Install helpers shared by the folders that ship files.

# kestrel_install_man(FILE COMPONENT)
# Installs the man page FILE (section from its suffix, e.g. kestrelctl.1)
# gzipped as Debian wants it: -9 and no name or time stamp, so that every
# build and every architecture gives the same bytes.
function(kestrel_install_man file component)
  cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "kestrel_install_man: no man page ${file}")
  endif()
  cmake_path(GET file FILENAME name)
  cmake_path(GET file EXTENSION LAST_ONLY section)
  string(REGEX REPLACE "^\\.([1-9]).*" "\\1" section "${section}")
  if(NOT section MATCHES "^[1-9]$")
    message(FATAL_ERROR "kestrel_install_man: ${name} has no section suffix")
  endif()
  find_program(KESTREL_GZIP gzip REQUIRED)

  set(copy ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${copy}
    COMMAND ${KESTREL_GZIP} -9nf ${copy}
    DEPENDS ${file}
    COMMENT "Compressing man page ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "kestrel_man_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endfunction()
