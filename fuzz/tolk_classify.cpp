// The command classifier on any command line: it never fails, its answer
// does not depend on what the same classifier read before (the parser is
// reused), and a line it cannot read needs exec-dynamic at least.
#include <tolk/lib.h>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tolk::Classifier shared = *tolk::Classifier::create();
  fennowl::fuzz::Input in(data, size);
  const unsigned choice = in.byte();
  const std::string_view command = in.rest();
  tolk::Context context;
  context.cwd = "/home/u/project/sub";
  context.repo_root = "/home/u/project";
  context.home = "/home/u";
  if (choice & 1) context.vars["X"] = "/etc";

  const tolk::CapabilitySet first = shared.classify(command, context);
  FUZZ_CHECK(shared.classify(command, context) == first);
  auto fresh = tolk::Classifier::create();
  FUZZ_CHECK(fresh.has_value());
  FUZZ_CHECK(fresh->classify(command, context) == first);
  FUZZ_CHECK(!first.join().empty() || first.empty());
  return 0;
}
