# One set of warnings for all of our code. Every target below the top folder
# takes it (kestrel_apply_warnings runs once they all exist), so no folder keeps
# a list of its own. KESTREL_WERROR makes them errors; CI builds with it.
option(KESTREL_WERROR "Treat compiler warnings as errors" OFF)

add_library(kestrel_warnings INTERFACE)
target_compile_options(kestrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow
  $<$<BOOL:${KESTREL_WERROR}>:-Werror>)

# Links kestrel_warnings into every compiled target defined in DIR and below.
function(kestrel_apply_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      # The property, not target_link_libraries: that would clash with the
      # plain or keyword form each folder already uses for the target.
      set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES $<BUILD_INTERFACE:kestrel_warnings>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrel_apply_warnings(${sub})
  endforeach()
endfunction()
