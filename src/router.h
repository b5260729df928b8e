// Routing of a classified prompt to a kind of model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
