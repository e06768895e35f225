# The NuGet package, packed at every build from what the checkout's trees hold then (so that a
# build after ./run windows and ./run arm packs all five runtimes), and its test: an install
# into an empty folder and a program against it.
find_program(KESTREL_NUGET nuget)
if(NOT KESTREL_NUGET)
  message(STATUS "nuget not found: the .NET package is left out")
  return()
endif()
set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
add_custom_target(kestrel_nupkg ALL
  COMMAND ${CMAKE_COMMAND} -DNUGET=${KESTREL_NUGET} -DVERSION=${PROJECT_VERSION}
          -DASSEMBLY=${CMAKE_CURRENT_BINARY_DIR}/Kestrel.dll -DNATIVE=$<TARGET_FILE:kestrel>
          -DROOT=${PROJECT_SOURCE_DIR} -DOUT=${package_dir}
          -DNUSPEC=${CMAKE_CURRENT_SOURCE_DIR}/package/Kestrel.nuspec.in
          -P ${CMAKE_CURRENT_SOURCE_DIR}/package/pack.cmake
  DEPENDS kestrel_dotnet kestrel
  BYPRODUCTS ${package_dir}/Kestrel.${PROJECT_VERSION}.nupkg ${package_dir}/runtimes.txt
  VERBATIM)

add_test(NAME dotnet_package
  COMMAND ${KESTREL_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/package/package_test.py
          --package-dir ${package_dir} --version ${PROJECT_VERSION} --nuget ${KESTREL_NUGET}
          --mcs ${KESTREL_MCS} --mono ${KESTREL_MONO} --sim $<TARGET_FILE:kestrel-sim>
          --program ${CMAKE_CURRENT_SOURCE_DIR}/package/TagRoundTrip.cs
          --work ${CMAKE_CURRENT_BINARY_DIR}/package-test)
set_tests_properties(dotnet_package PROPERTIES LABELS dotnet TIMEOUT 300
  ENVIRONMENT "${KESTREL_TEST_ENVIRONMENT}")
