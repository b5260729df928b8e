// The interactive session of the terminal interface.
#include "orchestrator.h"

namespace fennowl::orchestrator {

rt::Task<Status> run_interactive(InteractiveSession& /*session*/) {
  co_return Error("interactive terminal is not available in this build");
}

}  // namespace fennowl::orchestrator
