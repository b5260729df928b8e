// A stand-in llama-server that needs a library of its own (found through
// its run path), as a llama-server built with shared libraries does.
#include <cstdio>

extern "C" const char* fennowl_test_llama_dep_marker();

int main() {
  std::puts(fennowl_test_llama_dep_marker());
  return 0;
}
