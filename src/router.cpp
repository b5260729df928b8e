/*
 * Gives routing decisions their text form: to_string joins the name from kind_name with the
 * reason.
 */
#include "router.h"

#include <fmt/format.h>

namespace fennowl::router {

std::string_view kind_name(RoutingDecision::Kind k) {
  switch (k) {
    case RoutingDecision::Kind::FastPath: return "FastPath";
    case RoutingDecision::Kind::Standard: return "Standard";
    case RoutingDecision::Kind::PlanFirst: return "PlanFirst";
    case RoutingDecision::Kind::Conversation: return "Conversation";
    case RoutingDecision::Kind::Caution: return "Caution";
  }
  // The switch has no default; this return serves a value outside the enumerators, which a cast
  // could produce.
  return "Standard";
}

std::string to_string(const RoutingDecision& d) { return fmt::format("{}: {}", kind_name(d.kind), d.reason); }

}  // namespace fennowl::router
