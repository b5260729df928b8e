// The library a stand-in llama-server's own library needs: the program
// does not name it.
extern "C" const char* fennowl_test_llama_common_marker() { return "llama-server stand-in with its library"; }
