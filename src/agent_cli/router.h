// Routing of a classified prompt to a kind of model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agent/route_types.h"
#include "agent_cli/classifier.h"

namespace fennowl::router {

// A dimension has a clear top when it has one label or its best score beats
// the second by more than this.
inline constexpr float kClearMargin = 0.05F;
// A difficulty (or trivial-typo) decision needs a top score above this.
inline constexpr float kHighScore = 0.7F;

// True when `r` has exactly one score, or the first beats the second by more
// than kClearMargin (a NaN margin does not).
bool has_clear_top(const classifier::ClassifierResult& r);

// The routing decision for a classified prompt. The tests run in a fixed
// order and the first that passes decides:
//   1. capability "SSH" or "local/credentials" with a clear top -> Caution
//   2. difficulty "trivial" above 0.7 and intent "typo"           -> FastPath
//   3. intent "conversation" with a clear top                     -> Conversation
//   4. difficulty "complex" above 0.7                             -> PlanFirst
//   5. intent "plan" with a clear top                             -> PlanFirst
//   6. capability "planning" with a clear top                     -> PlanFirst
//   7. otherwise                                                  -> Standard
RoutingDecision route(const classifier::ClassificationOutput& c);

}  // namespace fennowl::router
