// fennowl-agent: the terminal coding agent.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    std::puts("fennowl-agent 0.1.0");
  }
  return 0;
}
