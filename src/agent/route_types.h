// What the route classifier and the router decide about a prompt: the types
// that the agent's events carry. The classifier and the router themselves
// belong to the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennowl::classifier {

// One label of a dimension with its cosine similarity to the prompt.
struct ScoredCategory {
  std::string label;
  float score = 0.0F;
  friend bool operator==(const ScoredCategory&, const ScoredCategory&) = default;
};

// The scores of one dimension ("intent", "capability" or "difficulty"),
// best first.
struct ClassifierResult {
  std::string dimension;
  std::vector<ScoredCategory> scores;

  // The best-scored label, or nullptr when the dimension has no scores.
  const ScoredCategory* top() const { return scores.empty() ? nullptr : &scores.front(); }
  friend bool operator==(const ClassifierResult&, const ClassifierResult&) = default;
};

struct ClassificationOutput {
  ClassifierResult intent;
  ClassifierResult capability;
  ClassifierResult difficulty;
  friend bool operator==(const ClassificationOutput&, const ClassificationOutput&) = default;
};

// Text form shown in the terminal:
//   "Classification:\n"
//   "  intent: bugfix=0.812 plan=0.400 ...\n"   (one line per dimension)
std::string to_string(const ClassificationOutput& c);

// "label=0.812" for the best label of a dimension, or "" without scores.
std::string top_display(const ClassifierResult& r);

}  // namespace fennowl::classifier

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

}  // namespace fennowl::router
