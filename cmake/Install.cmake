# `cmake --install` (./dev install) puts the app where Linux desktop
# programs go, under the install prefix:
#   lib/fennowl/Fennowl.app/          the bundle as it is built, with ONNX
#                                     Runtime in Contents/lib (and, with
#                                     LLAMA_SERVER_BIN, that llama-server
#                                     with the libraries it needs)
#   bin/fennowl, bin/fennowl-agent,   links into the bundle (each program
#   -proxy, -mcp, -classify           finds its bundle from its resolved path)
#   share/applications/<id>.desktop   the desktop entry
#   share/icons/hicolor/*/apps/<id>.* the icon
#   lib/fennowl/install_manifest.txt  every file above, and
#   lib/fennowl/created_folders.txt   the folders the install created (the
#                                     prefix too when it made it), both
#                                     read by cmake/uninstall.cmake
# and then checks that every file of the installed bundle finds the
# libraries it needs in the bundle or the system (cmake/check_bundle.cmake).
include(GNUInstallDirs)
set(fennowl_dir ${CMAKE_INSTALL_LIBDIR}/fennowl)
set(bundle_dest ${fennowl_dir}/Fennowl.app)
set(applications_dest ${CMAKE_INSTALL_DATADIR}/applications)
set(icons_dest ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

# Folders of the prefix this install writes into; those missing before it
# are ours to remove again when they are left empty.
set(dest_dirs ${CMAKE_INSTALL_BINDIR} ${fennowl_dir} ${applications_dest} ${icons_dest}/scalable/apps)
foreach(size ${FENNOWL_ICON_SIZES})
  list(APPEND dest_dirs ${icons_dest}/${size}x${size}/apps)
endforeach()
install(CODE "
  set(fennowl_created)
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(known \"\${root}/${fennowl_dir}/created_folders.txt\")
  if(EXISTS \"\${known}\")
    file(STRINGS \"\${known}\" fennowl_created)
  endif()
  # The prefix itself too, when this install makes it.
  if(NOT EXISTS \"\${root}\")
    list(APPEND fennowl_created \"\${root}\")
  endif()
  foreach(dir ${dest_dirs})
    set(path \"\${root}\")
    string(REPLACE \"/\" \";\" parts \"\${dir}\")
    foreach(part \${parts})
      set(path \"\${path}/\${part}\")
      if(NOT EXISTS \"\${path}\")
        list(APPEND fennowl_created \"\${path}\")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES fennowl_created)
")

install(DIRECTORY ${CMAKE_BINARY_DIR}/Fennowl.app/ DESTINATION ${bundle_dest} USE_SOURCE_PERMISSIONS)
if(ORT_RUNTIME_LIBRARY MATCHES "^${CMAKE_BINARY_DIR}/")
  install(FILES ${ORT_RUNTIME_LIBRARY} DESTINATION ${bundle_dest}/Contents/lib)
endif()

# Relative links, so that the tree can be installed under any prefix.
set(links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${links_dir})
set(links)
foreach(pair fennowl:Fennowl fennowl-agent:fennowl-agent fennowl-proxy:fennowl-proxy fennowl-mcp:fennowl-mcp
        fennowl-classify:fennowl-classify)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 link)
  list(GET pair 1 program)
  file(RELATIVE_PATH target /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${bundle_dest}/Contents/MacOS/${program})
  file(CREATE_LINK ${target} ${links_dir}/${link} SYMBOLIC)
  list(APPEND links ${links_dir}/${link})
endforeach()
install(FILES ${links} DESTINATION ${CMAKE_INSTALL_BINDIR})

# The desktop entry names the installed program by its full path, known only
# when installing (the prefix may be given then). It is written straight
# into the prefix: installing leaves the build folder as it was.
install(CODE "
  set(APP_ID ${FENNOWL_APP_ID})
  set(PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/fennowl\")
  set(TEMPLATE ${CMAKE_SOURCE_DIR}/app/resources/fennowl.desktop.in)
  set(OUT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${applications_dest}/${FENNOWL_APP_ID}.desktop\")
  message(STATUS \"Installing: \${OUT}\")
  include(${CMAKE_SOURCE_DIR}/cmake/desktop_entry.cmake)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${OUT}\")
")

# A llama-server named by LLAMA_SERVER_BIN at install time goes into the
# installed bundle with every library it needs that is not the system's
# (those go to Contents/lib, and its run path becomes $ORIGIN/../lib), so
# that the installed app does not depend on the folder it was built in.
install(CODE "
  set(LLAMA_SERVER_BIN \"\$ENV{LLAMA_SERVER_BIN}\")
  set(BUNDLE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bundle_dest}\")
  if(LLAMA_SERVER_BIN)
    include(${CMAKE_SOURCE_DIR}/cmake/install_llama_server.cmake)
  endif()
")

install(FILES ${FENNOWL_ICON_SVG} DESTINATION ${icons_dest}/scalable/apps RENAME ${FENNOWL_APP_ID}.svg)
foreach(size ${FENNOWL_ICON_SIZES})
  install(FILES ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${FENNOWL_APP_ID}.png
    DESTINATION ${icons_dest}/${size}x${size}/apps)
endforeach()

# Last: the list of what was installed, kept with the install itself so
# that uninstalling works after the build folder is gone.
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(manifest \"\${root}/${fennowl_dir}/install_manifest.txt\")
  set(created \"\${root}/${fennowl_dir}/created_folders.txt\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${manifest}\" \"\${created}\")
  list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)
  string(REPLACE \";\" \"\\n\" text \"\${CMAKE_INSTALL_MANIFEST_FILES}\")
  file(WRITE \"\${manifest}\" \"\${text}\\n\")
  string(REPLACE \";\" \"\\n\" text \"\${fennowl_created}\")
  file(WRITE \"\${created}\" \"\${text}\\n\")
  message(STATUS \"Installing: \${manifest}\")
")

# Last, once the manifest is written (so that a refused install can still
# be uninstalled): every program and library of the installed bundle finds
# what it needs in the bundle or the system.
install(CODE "
  set(BUNDLE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bundle_dest}\")
  include(${CMAKE_SOURCE_DIR}/cmake/check_bundle.cmake)
")
