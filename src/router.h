// Routing of a classified prompt to a kind of model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "classifier.h"

namespace fennowl::router {

// Which kind of model a prompt should go to, with a short reason text.
struct RoutingDecision {
  enum class Kind : std::uint8_t {
    FastPath,      // smallest model
    Standard,      // the medium model, else the first route
    PlanFirst,     // largest model
    Conversation,  // smallest model
    Caution,       // largest model
  };

  Kind kind = Kind::Standard;
  std::string reason;

  static RoutingDecision fast_path(std::string r) { return {Kind::FastPath, std::move(r)}; }
  static RoutingDecision standard(std::string r) { return {Kind::Standard, std::move(r)}; }
  static RoutingDecision plan_first(std::string r) { return {Kind::PlanFirst, std::move(r)}; }
  static RoutingDecision conversation(std::string r) { return {Kind::Conversation, std::move(r)}; }
  static RoutingDecision caution(std::string r) { return {Kind::Caution, std::move(r)}; }

  friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};

// "FastPath", "Standard", "PlanFirst", "Conversation" or "Caution".
std::string_view kind_name(RoutingDecision::Kind k);

// "{kind}: {reason}", e.g. "Conversation: conversational intent (score=0.812)".
std::string to_string(const RoutingDecision& d);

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
