# Installs the llama-server LLAMA_SERVER_BIN into the bundle BUNDLE (run
# from an install(CODE) step): the program as Contents/MacOS/llama-server,
# each library it needs, directly or through another, from outside the
# system's folders in Contents/lib, the program's run path set to
# $ORIGIN/../lib and each library's to $ORIGIN (a run path is not
# inherited: a library finds the others only through its own). Refuses,
# with the reason, a program that is missing, a library that cannot be
# found, or a run path that cannot be changed. check_bundle.cmake then
# proves that every file of the bundle finds what it needs.
if(NOT EXISTS "${LLAMA_SERVER_BIN}" OR IS_DIRECTORY "${LLAMA_SERVER_BIN}")
  message(FATAL_ERROR "LLAMA_SERVER_BIN names no program: ${LLAMA_SERVER_BIN}")
endif()
set(program "${BUNDLE}/Contents/MacOS/llama-server")
set(libdir "${BUNDLE}/Contents/lib")

file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${LLAMA_SERVER_BIN}"
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  # The system's own libraries are there on every machine of the kind.
  POST_EXCLUDE_REGEXES "^/lib/" "^/lib64/" "^/usr/lib/" "^/usr/lib64/" "^/lib32/" "^/usr/lib32/")
if(unresolved)
  string(REPLACE ";" ", " names "${unresolved}")
  message(FATAL_ERROR "${LLAMA_SERVER_BIN} needs libraries that cannot be found: ${names}. "
                      "Install them, or give a llama-server that does not need them.")
endif()

find_program(patchelf patchelf)

# Sets the run path of the installed `file` to `new_path`; on failure removes
# what this step installed and stops with the reason.
function(fennowl_set_run_path file new_path)
  if(patchelf)
    execute_process(COMMAND "${patchelf}" --set-rpath "${new_path}" "${file}" RESULT_VARIABLE failed
                    ERROR_VARIABLE why)
    if(failed)
      file(REMOVE ${ARGN})
      message(FATAL_ERROR "cannot set the run path of ${file}: ${why}")
    endif()
    return()
  endif()
  # Without patchelf a run path can only be rewritten in the room the file
  # has for it.
  file(READ_ELF "${file}" RUNPATH runpath RPATH rpath CAPTURE_ERROR why)
  string(LENGTH "${runpath}${rpath}" room)
  string(LENGTH "${new_path}" needed)
  if(why OR room LESS needed)
    file(REMOVE ${ARGN})
    message(FATAL_ERROR "${LLAMA_SERVER_BIN} needs libraries of its own, but the run path of ${file} cannot be "
                        "changed to find them in the bundle. Install patchelf (apt-get install patchelf), "
                        "or give a llama-server built with static libraries.")
  endif()
  file(RPATH_SET FILE "${file}" NEW_RPATH "${new_path}")
endfunction()

message(STATUS "Installing: ${program}")
file(COPY_FILE "${LLAMA_SERVER_BIN}" "${program}")
# Owner-writable: the run paths are rewritten in place (a build's files may
# be read-only).
set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${program}" PERMISSIONS ${mode})
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${program}")
if(resolved)
  file(MAKE_DIRECTORY "${libdir}")
  set(installed "${program}")
  set(libraries)
  foreach(lib ${resolved})
    # Under the name the others ask for (a version link is copied as the
    # file it names).
    get_filename_component(name "${lib}" NAME)
    message(STATUS "Installing: ${libdir}/${name}")
    file(COPY_FILE "${lib}" "${libdir}/${name}")
    file(CHMOD "${libdir}/${name}" PERMISSIONS ${mode})
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${libdir}/${name}")
    list(APPEND installed "${libdir}/${name}")
    list(APPEND libraries "${libdir}/${name}")
  endforeach()
  # Found beside the program, and beside one another, wherever the prefix is.
  fennowl_set_run_path("${program}" "\$ORIGIN/../lib" ${installed})
  foreach(lib ${libraries})
    fennowl_set_run_path("${lib}" "\$ORIGIN" ${installed})
  endforeach()
endif()
