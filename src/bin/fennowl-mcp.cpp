// fennowl-mcp: the tool server an outside agent starts; JSON-RPC lines on
// standard input and output until the input ends.
#include "mcp/server.h"

int main() { return fennowl::mcp::run_main(); }
