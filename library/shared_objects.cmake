# Library code that other parts of the tree build in too (kestrelctl, the demo,
# the virtual reader): each file is compiled once, as the library compiles its
# own (position independent, hidden, without exceptions, RTTI or guarded
# statics, so that libkestrel needs no C++ runtime), and its users see its headers
# alone, not the rest of src/.
#   kestrel_shared_objects(TARGET SOURCE HEADER...)
function(kestrel_shared_objects name source)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  add_library(${name} OBJECT ${dir}/src/${source})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE ${dir}/src ${dir}/include)
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  foreach(header IN LISTS ARGN)
    configure_file(${dir}/src/${header} ${CMAKE_CURRENT_BINARY_DIR}/${name}_include/${header}
                   COPYONLY)
  endforeach()
  target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/${name}_include)
endfunction()
