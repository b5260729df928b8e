# Adds the sanitizer defaults (defaults.cpp.in) to every executable of the
# build.
set(FENNOWL_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/cmake/sanitizers)

# The folder every sanitized program of the test build writes its reports
# to (one file per process, report.<program>.<pid>): a child's report is
# kept even when a test sends the child's standard error to a file it
# deletes. ./dev sanitize empties it before the run and fails the run when
# it holds anything afterwards. The fuzz build reports on standard error,
# where libFuzzer shows them with the input.
if(FENNOWL_FUZZ)
  set(FENNOWL_SANITIZER_REPORTS "")
else()
  set(FENNOWL_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports CACHE PATH
      "Folder of the sanitizer reports of every program of this build")
  file(MAKE_DIRECTORY ${FENNOWL_SANITIZER_REPORTS})
  set(FENNOWL_SANITIZER_LOG ":log_path=${FENNOWL_SANITIZER_REPORTS}/report:log_exe_name=1")
endif()
configure_file(${FENNOWL_SANITIZER_DIR}/defaults.cpp.in ${CMAKE_BINARY_DIR}/sanitizer_defaults.cpp @ONLY)

# Sets `out` to whether `target` links Qt WebEngine, directly or through
# the libraries it links.
function(fennowl_links_web_engine target out)
  set(seen "")
  set(todo ${target})
  set(found OFF)
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if("${t}" STREQUAL "" OR t IN_LIST seen OR NOT TARGET "${t}")
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^Qt6::WebEngine")
      set(found ON)
      break()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(NOT imported)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(fennowl_add_sanitizer_defaults dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      fennowl_links_web_engine(${t} engine)
      if(engine)
        target_compile_definitions(${t} PRIVATE FENNOWL_RUNS_WEB_ENGINE=1)
      endif()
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
