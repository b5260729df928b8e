/*
 * Turns classifier results and routing decisions into display text; it scores and chooses nothing
 * itself.
 */
#include "agent/route_types.h"

#include <fmt/format.h>

namespace fennowl::classifier {

std::string to_string(const ClassificationOutput& c) {
  std::string out = "Classification:\n";
  for (const ClassifierResult* r : {&c.intent, &c.capability, &c.difficulty}) {
    out += fmt::format("  {}:", r->dimension);
    // Three decimals, so a score of 0.8126 shows as 0.813. A dimension without scores still gets
    // its line, holding just the name and a colon.
    for (const auto& s : r->scores) out += fmt::format(" {}={:.3f}", s.label, s.score);
    out += '\n';
  }
  return out;
}

std::string top_display(const ClassifierResult& r) {
  const ScoredCategory* t = r.top();
  return t == nullptr ? std::string() : fmt::format("{}={:.3f}", t->label, t->score);
}

}  // namespace fennowl::classifier

namespace fennowl::router {

std::string_view kind_name(RoutingDecision::Kind k) {
  switch (k) {
    case RoutingDecision::Kind::FastPath: return "FastPath";
    case RoutingDecision::Kind::Standard: return "Standard";
    case RoutingDecision::Kind::PlanFirst: return "PlanFirst";
    case RoutingDecision::Kind::Conversation: return "Conversation";
    case RoutingDecision::Kind::Caution: return "Caution";
  }
  // Reached for a value outside the enumerators, such as one made by a cast, so the caller still
  // gets a usable name.
  return "Standard";
}

std::string to_string(const RoutingDecision& d) { return fmt::format("{}: {}", kind_name(d.kind), d.reason); }

}  // namespace fennowl::router
