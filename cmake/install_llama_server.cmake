# Installs the llama-server LLAMA_SERVER_BIN into the bundle BUNDLE (run
# from an install(CODE) step): the program as Contents/MacOS/llama-server,
# each library it needs from outside the system's folders in Contents/lib,
# and its run path set to $ORIGIN/../lib. Refuses, with the reason, a
# program that is missing, a library that cannot be found, or a run path
# that cannot be changed.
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

message(STATUS "Installing: ${program}")
file(COPY_FILE "${LLAMA_SERVER_BIN}" "${program}")
file(CHMOD "${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${program}")
if(resolved)
  file(MAKE_DIRECTORY "${libdir}")
  foreach(lib ${resolved})
    get_filename_component(name "${lib}" NAME)
    message(STATUS "Installing: ${libdir}/${name}")
    file(COPY_FILE "${lib}" "${libdir}/${name}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${libdir}/${name}")
  endforeach()
  # Found beside the program, wherever the prefix is.
  find_program(patchelf patchelf)
  if(patchelf)
    execute_process(COMMAND "${patchelf}" --set-rpath "\$ORIGIN/../lib" "${program}" RESULT_VARIABLE failed
                    ERROR_VARIABLE why)
    if(failed)
      message(FATAL_ERROR "cannot set the run path of ${program}: ${why}")
    endif()
  else()
    # Without patchelf the run path can only be rewritten in the room the
    # program has for it.
    set(new_path "\$ORIGIN/../lib")
    file(READ_ELF "${program}" RUNPATH runpath RPATH rpath CAPTURE_ERROR why)
    string(LENGTH "${runpath}${rpath}" room)
    string(LENGTH "${new_path}" needed)
    if(why OR room LESS needed)
      file(REMOVE "${program}")
      message(FATAL_ERROR "${LLAMA_SERVER_BIN} needs libraries of its own, but its run path cannot be "
                          "changed to find them in the bundle. Install patchelf (apt-get install patchelf), "
                          "or give a llama-server built with static libraries.")
    endif()
    file(RPATH_SET FILE "${program}" NEW_RPATH "${new_path}")
  endif()
endif()
