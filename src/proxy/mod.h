// fennowl-proxy's application: the state every request shares, the routes
// with their request-id and tracing hooks, and the program's run.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runtime.h"
#include "proxy/classifier.h"
#include "proxy/config.h"
#include "proxy/health.h"
#include "proxy/router.h"

namespace fennowl::http {
class Server;
}

namespace fennowl::proxy {

inline constexpr std::string_view kProxyTarget = "fennowl::proxy";

// What every request sees: the configuration (read-only) and the shared
// classifier, health cache and per-conversation choices. The HTTP client is
// the process's one client (its connection pool is shared); every upstream
// request and probe sets the configured connect time-out.
struct AppState {
  ProxyConfig config;
  std::shared_ptr<RouteClassifier> classifier;
  std::shared_ptr<LocalHealthCache> health_cache;
  std::shared_ptr<ConversationRoutes> conversations;

  // The route selection's view of this state.
  RoutingContext routing() const { return RoutingContext{config, *health_cache, *classifier}; }
};

// The state for `config`: the mode's classifier (nothing loaded yet), an
// empty health cache probing through the HTTP client, no conversations.
// A test may pass its own classifier and health probe.
Result<std::shared_ptr<AppState>> build_state(ProxyConfig config, std::shared_ptr<RouteClassifier> classifier = {},
                                              HealthProbe probe = {});

// The HTTP application on `ex`: GET (and HEAD) /health,
// POST /v1/chat/completions, POST /v1/messages and
// POST /api/event_logging/batch; 404 or 405 with an empty body otherwise.
// Every answer carries x-request-id. Connections are spread over
// `connection_executors` (the program's event loops) when there are any,
// otherwise each gets a strand of `ex`.
std::unique_ptr<http::Server> build_app(std::shared_ptr<AppState> state, rt::asio::any_io_executor ex,
                                        std::vector<rt::asio::any_io_executor> connection_executors = {});

// Loads the app-support .env, logs the start-up block, builds the state and
// the application, listens on the configured address and serves, each
// connection on one of the program's event loops (one per hardware
// thread), until SIGINT or SIGTERM. Then it stops: no new connections, idle
// ones closed, the answers in progress cut off after a grace of a second;
// it returns once everything it started has ended. An error when it cannot
// serve.
rt::Task<Status> run(ProxyConfig config);

// The start-up block: "fennowl-proxy starting", then the bind address, the
// local and remote backends and the classifier mode, one event each.
void log_startup_config(const ProxyConfig& config);

// A warning when the bind address is reachable from other machines: every
// request the proxy forwards to the remote API carries the user's API key,
// whoever sent it.
void warn_if_not_loopback(const ProxyConfig& config);

}  // namespace fennowl::proxy
