// The route classifier: asked by the route selection whether a request's
// text should go to the local model server or the remote API when no
// override, switch or model name decides.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "proxy/config.h"

namespace fennowl::proxy {

enum class TargetClass { local, remote };

// "local" or "remote".
std::string_view to_string(TargetClass c);

class RouteClassifier {
 public:
  virtual ~RouteClassifier() = default;
  // Must be usable from many request tasks at once.
  virtual Result<TargetClass> classify_target(std::string_view text) = 0;
  // Whether a classification may block (load or run a model, wait on a
  // lock): such a one runs on the blocking pool, any other on the request's
  // own thread.
  virtual bool may_block() const { return true; }
};

// Always local; loads nothing.
class DisabledClassifier final : public RouteClassifier {
 public:
  Result<TargetClass> classify_target(std::string_view) override { return TargetClass::local; }
  bool may_block() const override { return false; }
};

// The classifier of the mode. Nothing is searched or loaded here: the
// second-generation classifier builds itself at its first classification.
std::shared_ptr<RouteClassifier> build_classifier(ClassifierMode mode);

}  // namespace fennowl::proxy
