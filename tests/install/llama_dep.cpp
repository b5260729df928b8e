// A library of a stand-in llama-server that lives outside the system's
// folders and needs another one beside it (found through its own run path,
// as in a build folder of llama-server's shared libraries).
extern "C" const char* fennowl_test_llama_common_marker();
extern "C" const char* fennowl_test_llama_dep_marker() { return fennowl_test_llama_common_marker(); }
