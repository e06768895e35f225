# In a Windows tree (from tests/windows): the assembly's declarations against this tree's DLL.
# Windows itself cannot run here (no Wine Mono), so what can be seen without running is
# checked: every declared entry point in the DLL's export table, undecorated, and on 32-bit
# every return of each export popping the argument bytes of the export list, as a __stdcall
# function of the declared signature does (check_declarations.py).
if(NOT KESTREL_MONO)
  message(STATUS "mono not found: the .NET declarations are not checked against the DLL")
  return()
endif()
if(NOT KESTREL_OBJDUMP)
  find_program(KESTREL_OBJDUMP NAMES ${KESTREL_MINGW_TRIPLET}-objdump objdump REQUIRED)
endif()
math(EXPR bits "8 * ${CMAKE_SIZEOF_VOID_P}")
add_test(NAME windows_dotnet_declarations
  COMMAND ${KESTREL_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_declarations.py
          --mono ${KESTREL_MONO} --probe ${CMAKE_CURRENT_BINARY_DIR}/KestrelProbe.exe
          --exports ${PROJECT_SOURCE_DIR}/library/exports.txt --header ${PROJECT_SOURCE_DIR}/library/include/kestrel.h
          --dll $<TARGET_FILE:kestrel> --objdump ${KESTREL_OBJDUMP} --bits ${bits})
set_tests_properties(windows_dotnet_declarations PROPERTIES LABELS windows TIMEOUT 120)
