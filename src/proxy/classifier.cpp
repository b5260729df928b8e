/*
 * Names the two targets and picks the classifier object for a mode; a mode other than V2 gets the
 * disabled classifier.
 */
#include "proxy/classifier.h"

#include "proxy/classifier_v2.h"

namespace fennowl::proxy {

std::string_view to_string(TargetClass c) { return c == TargetClass::local ? "local" : "remote"; }

std::shared_ptr<RouteClassifier> build_classifier(ClassifierMode mode) {
  if (mode == ClassifierMode::V2) return std::make_shared<V2RouteClassifier>();
  return std::make_shared<DisabledClassifier>();
}

}  // namespace fennowl::proxy
