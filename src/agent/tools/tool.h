// The result every agent tool returns.
#pragma once

#include <string>

namespace fennowl::tools {

// Tools never fail as operations: refusals and errors are result texts with
// `success` false. `output` is UTF-8 and is what the model will see.
struct ToolOutput {
  std::string output;
  bool success = false;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

}  // namespace fennowl::tools
