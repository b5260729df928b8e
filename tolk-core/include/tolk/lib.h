// The classifier entry: parse one command line, walk its syntax tree and
// answer with the capabilities running it would need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tolk/capability.h"
#include "tolk/context.h"

struct TSParser;

namespace tolk {

class Classifier {
 public:
  // A classifier with its Bash parser ready. Returns nothing when the parser
  // rejects the built-in grammar; `error` then receives
  // "failed to load tree-sitter-bash grammar: <the grammar's description>".
  static std::optional<Classifier> create(std::string* error = nullptr);

  Classifier(Classifier&& other) noexcept;
  Classifier& operator=(Classifier&& other) noexcept;
  Classifier(const Classifier&) = delete;
  Classifier& operator=(const Classifier&) = delete;
  ~Classifier();

  // Never fails: whatever cannot be read is reported as exec-dynamic.
  // Uses the parser: one thread at a time per classifier.
  CapabilitySet classify(std::string_view command, const Context& context);

 private:
  explicit Classifier(TSParser* parser) : parser_(parser) {}
  TSParser* parser_ = nullptr;
};

}  // namespace tolk
