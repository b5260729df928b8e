# Proves that every program and library of the installed bundle BUNDLE (run
# from an install(CODE) step) finds each library it needs, directly or
# through another, in the bundle or in the system's folders, the way the
# loader looks for them (each file's own run path, $ORIGIN its folder).
# Anything found elsewhere (the build folder, say, which may be deleted) or
# not at all stops the install with the file and the reason.
set(system_dirs "^/lib/" "^/lib64/" "^/usr/lib/" "^/usr/lib64/" "^/lib32/" "^/usr/lib32/")
set(programs)
set(libraries)
file(GLOB_RECURSE candidates "${BUNDLE}/Contents/MacOS/*" "${BUNDLE}/Contents/lib/*")
foreach(f ${candidates})
  if(IS_SYMLINK "${f}" OR IS_DIRECTORY "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  if(f MATCHES "/Contents/MacOS/")
    list(APPEND programs "${f}")
  else()
    list(APPEND libraries "${f}")
  endif()
endforeach()
if(NOT programs AND NOT libraries)
  return()
endif()

file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${programs}
  LIBRARIES ${libraries}
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  CONFLICTING_DEPENDENCIES_PREFIX conflicting)
set(problems)
foreach(name ${unresolved})
  list(APPEND problems "${name} is not found")
endforeach()
set(found ${resolved})
foreach(name ${conflicting_FILENAMES})
  list(APPEND found ${conflicting_${name}})
endforeach()
foreach(lib ${found})
  string(FIND "${lib}" "${BUNDLE}/Contents/" at)
  if(at EQUAL 0)
    continue()
  endif()
  set(system FALSE)
  foreach(dir ${system_dirs})
    if(lib MATCHES "${dir}")
      set(system TRUE)
    endif()
  endforeach()
  if(NOT system)
    list(APPEND problems "${lib} is outside the bundle and the system's folders")
  endif()
endforeach()
if(problems)
  list(REMOVE_DUPLICATES problems)
  string(REPLACE ";" "; " text "${problems}")
  message(FATAL_ERROR "The installed bundle ${BUNDLE} does not find what it needs: ${text}. "
                      "Each of its programs and libraries must find its libraries in the bundle's "
                      "Contents/lib (through its own run path) or in the system's folders; the install "
                      "is incomplete and can be removed with ./dev uninstall.")
endif()
message(STATUS "Checked: every program and library of ${BUNDLE} finds its libraries in the bundle or the system")
