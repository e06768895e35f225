# Run by cpack after the packages are built (CPACK_POST_BUILD_SCRIPTS), for
# what CPack 3.25 cannot say itself:
# - "Multi-Arch: same" on the packages in CPACK_KESTREL_MULTIARCH_SAME, so
#   that the library of several architectures installs side by side;
# - no maintainer scripts that only call ldconfig (CPack writes them for any
#   library in /usr/lib): the package's ldconfig trigger does that job. The
#   packages in CPACK_KESTREL_OWN_SCRIPTS keep the scripts we gave them.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} Package
                  OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)

  foreach(script postinst postrm)
    if(package IN_LIST CPACK_KESTREL_OWN_SCRIPTS)
      break()
    endif()
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} text)
      string(REGEX REPLACE "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then\n|[ \t]*ldconfig\n|fi\n|[ \t\n]" "" rest "${text}")
      if(NOT rest STREQUAL "")
        message(FATAL_ERROR "${package}: ${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
      set(changed TRUE)
    endif()
  endforeach()

  file(READ ${tree}/DEBIAN/control control)
  if(package IN_LIST CPACK_KESTREL_MULTIARCH_SAME AND NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n"
           control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
    set(changed TRUE)
  endif()

  if(changed)
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -b ${tree} ${deb}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
