/*
 * Finds model servers on the ports above a session's own and moves the agent between them
 * according to each prompt. Discovery probes the ports concurrently and turns each healthy server
 * into a ModelRoute, matched against the manifest where possible. For a prompt, the classifier's
 * output becomes a routing decision, the decision picks a route by size rank, and the agent is
 * re-pointed if its URL differs. The two classify entry points differ only in where the
 * classification runs and share route_and_switch for the rest. The one piece of global state is
 * the switch observer, guarded by a mutex.
 */
#include "agent_cli/model_routes.h"

#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent_cli/classifier.h"
#include "net/health.h"
#include "net/http_client.h"
#include "provider.h"
#include "base/utf8_text.h"

namespace fennowl::orchestrator {

namespace {

// Given separately to the health check and the model listing, so one probe can use it twice.
constexpr std::chrono::milliseconds kProbeTimeout{300};

std::mutex g_observer_mu;
std::function<void(const std::string&)> g_observer;

// Copies the observer under the lock and calls it after release, so an observer may itself call
// set_model_switch_observer without deadlocking. One that was just replaced may still get a call
// already under way.
void notify_observer(const std::string& name) {
  std::function<void(const std::string&)> obs;
  {
    std::lock_guard lk(g_observer_mu);
    obs = g_observer;
  }
  if (obs) obs(name);
}

std::string local_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// Takes the models by value because the coroutine starts later and must own them. A failed health
// check gives no route, but a healthy server whose listing fails still gets one, with the fallback
// name.
rt::Task<std::optional<ModelRoute>> probe_port(std::uint16_t port, std::vector<model_manifest::ModelDef> models) {
  std::string base = local_url(port);
  if (!co_await health::probe(base, kProbeTimeout)) co_return std::nullopt;
  std::optional<std::string> body;
  auto listed = co_await http::http_get(base + "/v1/models", {}, kProbeTimeout);
  if (listed) body = std::move(listed->body);
  co_return identify_sibling(port, body, models);
}

}  // namespace

void set_model_switch_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard lk(g_observer_mu);
  g_observer = std::move(observer);
}

std::string_view tier_alias(model_manifest::ModelTier tier) {
  switch (tier) {
    case model_manifest::ModelTier::Tiny: return "XS";
    case model_manifest::ModelTier::Small: return "S";
    case model_manifest::ModelTier::Default: return "M";
    case model_manifest::ModelTier::Large: return "L";
  }
  return "M";
}

std::optional<ModelRoute> identify_sibling(std::uint16_t port, const std::optional<std::string>& models_body,
                                           const std::vector<model_manifest::ModelDef>& models) {
  ModelRoute r;
  r.url = local_url(port);
  r.port = port;
  if (models_body) {
    const std::string& body = *models_body;
    // Manifest order decides before the kind of match: an earlier model found by name beats a
    // later one found by file name. The fields must not be empty, since an empty string is found
    // in any body.
    for (const auto& m : models) {
      if (body.find(m.filename) != std::string::npos || body.find(m.id) != std::string::npos ||
          body.find(m.name) != std::string::npos) {
        r.alias = std::string(tier_alias(m.tier));
        r.name = m.name;
        r.id = m.id;
        return r;
      }
    }
  }
  // No match still gives a usable route: port 8790 becomes "Unknown (port 8790)" with id
  // "unknown-8790", ranked as medium.
  r.alias = "M";
  r.name = fmt::format("Unknown (port {})", port);
  r.id = fmt::format("unknown-{}", port);
  return r;
}

rt::Task<std::vector<ModelRoute>> discover_sibling_servers(std::uint16_t base_port, model_manifest::Manifest manifest) {
  namespace asio = rt::asio;
  auto ex = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(ex, probe_port(0, {}), asio::deferred));
  // Deferred operations do not start when created; the parallel group below launches them
  // together, so the total wait is that of the slowest probe, not the sum.
  std::vector<Probe> probes;
  for (unsigned k = 1; k <= 9; ++k) {
    // Computed as unsigned so that it cannot wrap to a low port. Base 65530 probes 65531 to 65535
    // and stops; base 65535 probes nothing.
    const unsigned port = base_port + k;
    if (port > 65535) break;
    probes.push_back(asio::co_spawn(ex, probe_port(static_cast<std::uint16_t>(port), manifest.models), asio::deferred));
  }
  std::vector<ModelRoute> routes;
  if (probes.empty()) co_return routes;
  // Results come in port order, whatever the order of the answers; a probe
  // that failed is skipped.
  auto [order, failures, found] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < found.size(); ++i)
    if (!failures[i] && found[i]) routes.push_back(std::move(*found[i]));
  co_return routes;
}

int model_route_rank(const ModelRoute& route) {
  std::string a;
  // Upper-cases ASCII letters only, so "xs" ranks 0; an empty or unknown alias falls through to 2.
  for (char c : route.alias) a += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (a == "XS") return 0;
  if (a == "S") return 1;
  if (a == "L") return 3;
  return 2;
}

// Returns a copy of the chosen route, or nothing only when there are no routes. Quick and
// conversational prompts take the smallest model, planning and caution the largest, and standard
// ones the medium.
std::optional<ModelRoute> route_for_decision(router::RoutingDecision::Kind kind,
                                             const std::vector<ModelRoute>& routes) {
  using Kind = router::RoutingDecision::Kind;
  if (routes.empty()) return std::nullopt;
  switch (kind) {
    case Kind::FastPath:
    case Kind::Conversation: {
      const ModelRoute* best = &routes.front();
      // The strict comparison keeps the first of equally small routes.
      for (const auto& r : routes)
        if (model_route_rank(r) < model_route_rank(*best)) best = &r;
      return *best;
    }
    case Kind::PlanFirst:
    case Kind::Caution: {
      const ModelRoute* best = &routes.front();
      // Here ties go to the last route: with two S routes and nothing larger, this picks the
      // second where the loop above picks the first.
      for (const auto& r : routes)
        if (model_route_rank(r) >= model_route_rank(*best)) best = &r;
      return *best;
    }
    case Kind::Standard:
      // Unidentified servers carry alias M and so qualify here. Without an M route the first one
      // listed is used, so S then L gives S.
      if (auto m = config::resolve_model_alias("M", routes)) return m;
      return routes.front();
  }
  return routes.front();
}

// Compares URL texts, so route URLs must be spelled the way the agent's are for an unchanged
// server to be recognised. The current-model cell and the observer are updated only after a real
// switch.
bool switch_agent_to_route(agent::Agent& agent, const ModelRoute& route, const CurrentModel& cell) {
  if (agent.client().base_url() == route.url) return false;
  if (route.url == agent.session_url()) {
    // Back to the session's own server: its provider and key, whatever the
    // URL alone would suggest.
    agent.set_api_url(route.url, route.name, agent.session_headers());
  } else {
    // Another server gets the headers of the provider its URL suggests, or an empty map, and not
    // the session's own headers.
    auto headers = provider::auth_headers(provider::detect_provider(route.url));
    agent.set_api_url(route.url, route.name, headers ? std::move(*headers) : llm::HeaderMap{});
  }
  if (cell) cell->set(route.name);
  notify_observer(route.name);
  return true;
}

namespace {

// The part of classify_route_and_switch after the classification, which
// began at `start`.
void route_and_switch(std::chrono::steady_clock::time_point start,
                      Result<classifier::ClassificationOutput> classified, const std::vector<ModelRoute>& routes,
                      agent::Agent& agent, const CurrentModel& cell, const agent::EventSink& sink) {
  // A failed classification only sends a warning; the agent stays on its current model and no
  // Classification follows.
  if (!classified) {
    sink(agent::Warning{fmt::format("Classification failed: {}", classified.error().message())});
    return;
  }
  router::RoutingDecision decision = router::route(*classified);
  // Measured before the switch, so it covers classification and routing only. In the coroutine
  // version it also includes any wait for a pool thread.
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  if (auto r = route_for_decision(decision.kind, routes)) {
    // Must come before the Classification below, which moves the decision away. When the agent is
    // already on the chosen route no ModelSwitch is sent, but the Classification still is.
    if (switch_agent_to_route(agent, *r, cell)) sink(agent::ModelSwitch{r->name, router::to_string(decision)});
  }
  sink(agent::Classification{std::move(decision), std::move(*classified), static_cast<std::uint64_t>(elapsed.count())});
}

}  // namespace

void classify_route_and_switch(const classifier::Classifier& classifier, std::string_view prompt,
                               const std::vector<ModelRoute>& routes, agent::Agent& agent, const CurrentModel& cell,
                               const agent::EventSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  route_and_switch(start, classifier.classify(prompt), routes, agent, cell, sink);
}

rt::Task<void> classify_route_and_switch_blocking(rt::asio::thread_pool& pool,
                                                  std::shared_ptr<const classifier::Classifier> classifier,
                                                  std::string prompt, std::vector<ModelRoute> routes,
                                                  agent::Agent& agent, CurrentModel cell, agent::EventSink sink) {
  const auto start = std::chrono::steady_clock::now();
  // The prompt may be captured by reference because it lives in this coroutine's frame, which
  // stays suspended until the work is done. The agent is not touched on the pool.
  auto work = [classifier, &prompt] { return classifier->classify(prompt); };
  auto classified = co_await rt::spawn_blocking(pool, std::move(work));
  route_and_switch(start, std::move(classified), routes, agent, cell, sink);
}

}  // namespace fennowl::orchestrator

namespace fennowl::config {

// Tries size words first, then a search in the route names.
std::optional<orchestrator::ModelRoute> resolve_model_alias(std::string_view alias,
                                                            const std::vector<orchestrator::ModelRoute>& routes) {
  std::string up = utf8_text::to_upper(alias);
  std::string canonical;
  if (up == "S" || up == "SMALL") canonical = "S";
  else if (up == "M" || up == "MED" || up == "MEDIUM") canonical = "M";
  else if (up == "L" || up == "LARGE" || up == "XL" || up == "EXTRALARGE" || up == "EXTRA-LARGE") canonical = "L";
  else if (up == "XS" || up == "TINY" || up == "EXTRASMALL" || up == "EXTRA-SMALL") canonical = "XS";
  if (!canonical.empty()) {
    // The aliases of the routes are compared exactly and must be upper case. A size word without a
    // route ends here: "large" gives nothing even if some route's name contains it.
    for (const auto& r : routes)
      if (r.alias == canonical) return r;
    return std::nullopt;
  }
  // Both sides are lowered, so "cod" finds "Coder". An empty argument is contained in every name
  // and picks the first route.
  std::string needle = utf8_text::to_lower(alias);
  for (const auto& r : routes)
    if (utf8_text::to_lower(r.name).find(needle) != std::string::npos) return r;
  return std::nullopt;
}

}  // namespace fennowl::config
