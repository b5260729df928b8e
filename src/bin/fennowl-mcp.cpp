// fennowl-mcp: the tool server an outside agent starts; JSON-RPC lines on
// standard input and output until the input ends.
#include "base/background_jobs.h"
#include "base/process.h"
#include "mcp/server.h"

int main() {
  // The server holds the keys of its environment: nothing else of the user
  // (its commands included) may read its environment or memory.
  (void)fennowl::process::keep_memory_private();
  // What its commands leave running, even in a session of its own, stays
  // below the server and ends with it.
  fennowl::process::become_subreaper();
  return fennowl::mcp::run_main();
}
