// A library of a stand-in llama-server that lives outside the system's folders.
extern "C" const char* fennowl_test_llama_dep_marker() { return "llama-server stand-in with its library"; }
