# Adds the sanitizer defaults (defaults.cpp.in) to every executable of the
# build.
set(FENNOWL_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/cmake/sanitizers)
configure_file(${FENNOWL_SANITIZER_DIR}/defaults.cpp.in ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)

function(fennowl_add_sanitizer_defaults dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp)
      set_source_files_properties(${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp TARGET_DIRECTORY ${t}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    fennowl_add_sanitizer_defaults(${d})
  endforeach()
endfunction()
fennowl_add_sanitizer_defaults(${CMAKE_SOURCE_DIR})
