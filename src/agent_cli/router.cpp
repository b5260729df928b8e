/*
 * Reduces a classified prompt to one routing decision. The best label of each of the three
 * dimensions is taken out first, then a chain of early returns tests them, so a rule higher up
 * overrides those below it. Some rules need the label to lead its runner-up, others need a high
 * score of its own. Each decision carries a text with the scores behind it.
 */
#include "agent_cli/router.h"

#include <fmt/format.h>

namespace fennowl::router {

namespace {

// The best label and score of a dimension; an empty dimension (never the
// case with the built-in tables) has an empty label that no test matches.
struct Top {
  std::string_view label;
  float score = 0.0F;
};

Top top_of(const classifier::ClassifierResult& r) {
  const classifier::ScoredCategory* t = r.top();
  return t == nullptr ? Top{} : Top{t->label, t->score};
}

}  // namespace

bool has_clear_top(const classifier::ClassifierResult& r) {
  if (r.scores.size() == 1) return true;
  if (r.scores.size() < 2) return false;
  const float margin = r.scores[0].score - r.scores[1].score;
  return margin > kClearMargin;
}

RoutingDecision route(const classifier::ClassificationOutput& c) {
  const Top intent = top_of(c.intent);
  const Top capability = top_of(c.capability);
  const Top difficulty = top_of(c.difficulty);

  // Tested before the fast path, so a trivial typo that touches SSH or credentials still gets
  // caution.
  if ((capability.label == "SSH" || capability.label == "local/credentials") && has_clear_top(c.capability)) {
    return RoutingDecision::caution(
        fmt::format("{} capability detected (score={:.3f})", capability.label, capability.score));
  }
  // Only the difficulty score is held to the limit; the intent score is just reported.
  if (difficulty.label == "trivial" && intent.label == "typo" && difficulty.score > kHighScore) {
    return RoutingDecision::fast_path(
        fmt::format("trivial typo (intent={:.3f}, difficulty={:.3f})", intent.score, difficulty.score));
  }
  if (intent.label == "conversation" && has_clear_top(c.intent)) {
    return RoutingDecision::conversation(fmt::format("conversational intent (score={:.3f})", intent.score));
  }
  if (difficulty.label == "complex" && difficulty.score > kHighScore) {
    return RoutingDecision::plan_first(fmt::format("complex difficulty (score={:.3f})", difficulty.score));
  }
  if (intent.label == "plan" && has_clear_top(c.intent)) {
    return RoutingDecision::plan_first(fmt::format("planning intent (score={:.3f})", intent.score));
  }
  if (capability.label == "planning" && has_clear_top(c.capability)) {
    return RoutingDecision::plan_first(fmt::format("planning intent/capability (intent={:.3f}, capability={:.3f})",
                                                   intent.score, capability.score));
  }
  return RoutingDecision::standard(fmt::format("intent={} ({:.3f}), capability={} ({:.3f}), difficulty={} ({:.3f})",
                                               intent.label, intent.score, capability.label, capability.score,
                                               difficulty.label, difficulty.score));
}

}  // namespace fennowl::router
