// Model routes: every chat-completions server a session can reach (its own
// and the siblings on the nine ports above it), ranked by model size, and the
// switching of the agent between them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_events.h"
#include "agent_cli/current_model.h"
#include "model_manifest.h"
#include "agent_cli/router.h"
#include "base/runtime.h"

namespace fennowl::agent {
class Agent;
}
namespace fennowl::classifier {
class Classifier;
}

namespace fennowl::orchestrator {

struct ModelRoute {
  std::string alias;  // "XS", "S", "M" or "L"
  std::string name;   // display name; also the request's model name after a switch
  std::string id;     // manifest id, or "unknown-{port}"
  std::string url;    // base URL
  std::uint16_t port = 0;
  friend bool operator==(const ModelRoute&, const ModelRoute&) = default;
};

// "XS", "S", "M", "L" for tiny, small, default, large.
std::string_view tier_alias(model_manifest::ModelTier tier);

// Identifies the model a /v1/models body names: the first manifest model
// whose file name, id or name occurs in it (in that order for each model).
std::optional<ModelRoute> identify_sibling(std::uint16_t port, const std::optional<std::string>& models_body,
                                           const std::vector<model_manifest::ModelDef>& models);

// Probes ports base+1 .. base+9 concurrently; routes in port order.
rt::Task<std::vector<ModelRoute>> discover_sibling_servers(std::uint16_t base_port, model_manifest::Manifest manifest);

// 0 (XS) to 3 (L), case-insensitive on the alias; unknown aliases rank as M.
int model_route_rank(const ModelRoute& route);

std::optional<ModelRoute> route_for_decision(router::RoutingDecision::Kind kind, const std::vector<ModelRoute>& routes);

// Re-points the agent at `route`; false when it already uses the route's URL.
bool switch_agent_to_route(agent::Agent& agent, const ModelRoute& route, const CurrentModel& cell);

// Classifies the prompt, routes it, switches when needed and reports
// ModelSwitch (on a change) then Classification through `sink`. The
// classification blocks (model inference): inside a coroutine use
// `classify_route_and_switch_blocking`.
void classify_route_and_switch(const classifier::Classifier& classifier, std::string_view prompt,
                               const std::vector<ModelRoute>& routes, agent::Agent& agent, const CurrentModel& cell,
                               const agent::EventSink& sink);

// The same for a coroutine: the classification runs on `pool`, the routing,
// the switch and the reports on the caller's executor. `pool` and `agent`
// belong to the caller, which awaits the call at once.
rt::Task<void> classify_route_and_switch_blocking(rt::asio::thread_pool& pool,
                                                  std::shared_ptr<const classifier::Classifier> classifier,
                                                  std::string prompt, std::vector<ModelRoute> routes,
                                                  agent::Agent& agent, CurrentModel cell, agent::EventSink sink);

// Called with the route's name after every switch (debug display of the
// model); set by the entry point.
void set_model_switch_observer(std::function<void(const std::string&)> observer);

}  // namespace fennowl::orchestrator

namespace fennowl::config {

// The route a "/model" argument names: size words and their synonyms pick by
// alias; anything else the first route whose name contains it (any case).
std::optional<orchestrator::ModelRoute> resolve_model_alias(std::string_view alias,
                                                            const std::vector<orchestrator::ModelRoute>& routes);

}  // namespace fennowl::config
