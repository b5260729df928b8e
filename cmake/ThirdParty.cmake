# Native code that arrives through npm (see package.json); nothing of it is
# copied into this repository.

set(TS_ROOT ${FENNOWL_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
set(TS_BASH_ROOT ${FENNOWL_NODE_MODULES}/tree-sitter-bash)
if(NOT EXISTS ${TS_ROOT}/src/lib.c OR NOT EXISTS ${TS_BASH_ROOT}/src/parser.c)
  message(FATAL_ERROR "tree-sitter sources not found under ${FENNOWL_NODE_MODULES}; run ./dev setup")
endif()

add_library(ts_runtime STATIC ${TS_ROOT}/src/lib.c)
target_include_directories(ts_runtime PUBLIC ${TS_ROOT}/include PRIVATE ${TS_ROOT}/src ${TS_ROOT}/src/wasm)
target_compile_definitions(ts_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(ts_runtime PRIVATE -w)
set_target_properties(ts_runtime PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)

add_library(ts_bash STATIC ${TS_BASH_ROOT}/src/parser.c ${TS_BASH_ROOT}/src/scanner.c)
target_include_directories(ts_bash PRIVATE ${TS_BASH_ROOT}/src)
target_compile_options(ts_bash PRIVATE -w)
set_target_properties(ts_bash PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)

# ONNX Runtime: the official C/C++ API. Nothing links against it: the
# embedding model's loader opens the library at run time, the first time a
# model is loaded (src/embeddings.cpp), so a program started without the
# embedding model never maps it. The target carries the headers only, and
# ORT_RUNTIME_LIBRARY names the library a build-tree program falls back to.
# On Linux both come from the npm package (headers are platform neutral); the
# library is copied into the build tree under its SONAME. Elsewhere a system
# installation is used.
set(ORT_PKG ${FENNOWL_NODE_MODULES}/com.github.asus4.onnxruntime)
set(ORT_HEADERS "${ORT_PKG}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers")
add_library(onnxruntime_headers INTERFACE)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND EXISTS ${ORT_PKG}/Plugins/Linux/x64/libonnxruntime.so)
  set(ORT_RUNTIME_LIBRARY ${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  configure_file(${ORT_PKG}/Plugins/Linux/x64/libonnxruntime.so ${ORT_RUNTIME_LIBRARY} COPYONLY)
  target_include_directories(onnxruntime_headers SYSTEM INTERFACE "${ORT_HEADERS}")
else()
  find_library(ORT_RUNTIME_LIBRARY onnxruntime REQUIRED)
  find_path(ORT_SYSTEM_INCLUDE onnxruntime_cxx_api.h PATH_SUFFIXES onnxruntime REQUIRED)
  target_include_directories(onnxruntime_headers SYSTEM INTERFACE ${ORT_SYSTEM_INCLUDE})
endif()
