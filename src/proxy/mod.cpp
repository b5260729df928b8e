#include "proxy/mod.h"

#include <malloc.h>

#include <csignal>

#include <mutex>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy/env_file.h"
#include "proxy/headers.h"
#include "proxy/ingress/anthropic.h"
#include "proxy/ingress/openai.h"
#include "proxy/log.h"
#include "proxy/respond.h"

namespace fennowl::proxy {

namespace {

constexpr std::string_view kTraceTarget = "fennowl::proxy::trace";

// How long the answers in progress may go on after a termination signal.
constexpr auto kStopGrace = std::chrono::seconds(1);

// When each request in flight began, for the latency of its answer.
class RequestClock {
 public:
  void start(const http::ServerRequest* r) {
    std::lock_guard lock(mu_);
    started_[r] = std::chrono::steady_clock::now();
  }
  std::optional<std::chrono::steady_clock::duration> finish(const http::ServerRequest* r) {
    std::lock_guard lock(mu_);
    auto it = started_.find(r);
    if (it == started_.end()) return std::nullopt;
    const auto elapsed = std::chrono::steady_clock::now() - it->second;
    started_.erase(it);
    return elapsed;
  }

 private:
  std::mutex mu_;
  std::unordered_map<const http::ServerRequest*, std::chrono::steady_clock::time_point> started_;
};

std::string version_text(int version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// Runs the handler and forgets the request's start when no answer head was
// written (a client that went away), however the handler ended.
rt::Task<void> traced(std::shared_ptr<RequestClock> clock, http::Handler handler, http::ServerRequest& req,
                      http::ResponseWriter& w) {
  struct Forget {
    RequestClock& clock;
    const http::ServerRequest* req;
    ~Forget() { (void)clock.finish(req); }
  } forget{*clock, &req};
  auto handling = handler(req, w);
  co_await std::move(handling);
}

// Runs the handler when the request may be served (`refuse_foreign_origin`),
// else answers 403.
rt::Task<void> same_computer_only(std::shared_ptr<AppState> state, http::Handler handler, http::ServerRequest& req,
                                  http::ResponseWriter& w) {
  if (auto refusal = refuse_foreign_origin(req.headers(), state->config.bind.ip)) {
    plog::warn(kProxyTarget, "request refused: foreign origin or host",
               {{"origin", req.header("origin").value_or("none")},
                {"host", req.header("host").value_or("none")},
                {"uri", req.target()}});
    co_await send_error(w, *refusal);
    co_return;
  }
  auto handling = handler(req, w);
  co_await std::move(handling);
}

// A connection the proxy has no descriptors to serve: 503 with
// Retry-After in its path's error shape (the proxy's own when its head did
// not arrive in time), and a warning.
rt::Task<void> overloaded(http::ServerRequest& req, http::ResponseWriter& w) {
  plog::warn(kProxyTarget, "connection refused: too many open connections",
             {{"uri", req.target().empty() ? std::string("unknown") : req.target()}});
  co_await send_overloaded(w, req.path());
}

rt::Task<void> route_miss(http::ServerRequest&, http::ResponseWriter& w, http::RouteMiss miss) {
  http::ResponseHead head(miss.method_not_allowed ? 405 : 404);
  (void)co_await w.send(std::move(head), std::string());
}

}  // namespace

Result<std::shared_ptr<AppState>> build_state(ProxyConfig config, std::shared_ptr<RouteClassifier> classifier,
                                              HealthProbe probe) {
  auto state = std::make_shared<AppState>();
  if (!classifier) classifier = build_classifier(config.classifier_mode);
  if (!probe) probe = http_health_probe(config.connect_timeout);
  state->classifier = std::move(classifier);
  state->health_cache = std::make_shared<LocalHealthCache>(config.health_cache_ttl, std::move(probe));
  state->conversations = std::make_shared<ConversationRoutes>();
  state->config = std::move(config);
  return state;
}

std::unique_ptr<http::Server> build_app(std::shared_ptr<AppState> state, rt::asio::any_io_executor ex,
                                        std::vector<rt::asio::any_io_executor> connection_executors) {
  http::ServerOptions options;
  options.connection_executors = std::move(connection_executors);
  options.descriptors_per_connection = 2;  // the client's and its upstream's
  options.head_timeout = state->config.request_head_timeout;
  options.body_timeout = state->config.request_body_timeout;
  auto server = std::make_unique<http::Server>(ex, std::move(options));
  auto clock = std::make_shared<RequestClock>();

  // Request tracing, then the request id: a request without x-request-id
  // gets a new one, and every answer without its own carries the request's
  // (the answers to heads that cannot be read too, see shape_server_error).
  server->on_request([clock](http::ServerRequest& req) {
    clock->start(&req);
    // The fields are made only when the line is written (debug is off by
    // default, and this runs for every request).
    if (plog::enabled(plog::Level::debug, kTraceTarget))
      plog::debug(kTraceTarget, "started processing request",
                  {{"method", req.method()}, {"uri", req.target()}, {"version", version_text(req.version())}});
    if (!http::header_view(req.headers(), kRequestIdHeader))
      req.headers().emplace_back(std::string(kRequestIdHeader), new_uuid_v4());
  });
  server->on_response([clock](const http::ServerRequest& req, http::ResponseHead& head) {
    carry_request_id(&req.headers(), head.headers);
    const auto elapsed = clock->finish(&req);
    const std::string latency =
        elapsed ? fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count())
                : std::string("unknown");
    if (plog::enabled(plog::Level::debug, kTraceTarget))
      plog::debug(kTraceTarget, "finished processing request",
                  {{"latency", latency}, {"status", std::to_string(head.status)}});
    if (head.status >= 500) {
      plog::error(kTraceTarget, "response failed",
                  {{"classification", fmt::format("Status code: {}", head.status)},
                   {"method", req.method()},
                   {"uri", req.target()},
                   {"latency", latency}});
    }
  });

  auto guard = [state](http::Handler handler) -> http::Handler {
    return [state, handler](http::ServerRequest& req, http::ResponseWriter& w) {
      return same_computer_only(state, handler, req, w);
    };
  };
  auto add = [&](const char* method, const char* path, http::Handler handler) {
    server->route(method, path, [clock, handler = guard(std::move(handler))](http::ServerRequest& req,
                                                                             http::ResponseWriter& w) {
      return traced(clock, handler, req, w);
    });
  };
  add("GET", "/health", [state](http::ServerRequest& req, http::ResponseWriter& w) {
    return health_handler(state, req, w);
  });
  add("POST", "/v1/chat/completions", [state](http::ServerRequest& req, http::ResponseWriter& w) {
    return ingress::chat_completions_handler(state, req, w);
  });
  add("POST", "/v1/messages", [state](http::ServerRequest& req, http::ResponseWriter& w) {
    return ingress::messages_handler(state, req, w);
  });
  add("POST", "/api/event_logging/batch", [](http::ServerRequest& req, http::ResponseWriter& w) {
    return ingress::event_logging_batch_handler(req, w);
  });
  server->on_overload(overloaded);
  server->on_error_answer(shape_server_error);
  server->fallback([clock, guard](http::ServerRequest& req, http::ResponseWriter& w, http::RouteMiss miss) {
    http::Handler handler = [miss](http::ServerRequest& r, http::ResponseWriter& wr) { return route_miss(r, wr, miss); };
    return traced(clock, guard(std::move(handler)), req, w);
  });
  return server;
}

rt::Task<Status> run(ProxyConfig config) {
  // Large buffers (a whole upstream answer read up to its bound, a request
  // body) are mapped and unmapped on their own, so their memory goes back
  // to the system when they are freed; with the allocator's default, the
  // threshold rises after the first one and each event loop's arena keeps
  // what its largest answer took.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)env_file::load_app_support_env();
  log_startup_config(config);
  warn_if_not_loopback(config);
  auto state = build_state(config);
  if (!state) co_return std::move(state).error();
  auto ex = co_await rt::asio::this_coro::executor;
  // SIGINT and SIGTERM end the program cleanly (see below); caught from
  // here on.
  rt::asio::signal_set signals(ex, SIGINT, SIGTERM);
  // A connection and the upstream exchanges it makes stay on one thread.
  // (Declared before the server, which must go first.)
  rt::EventLoops loops;
  auto server = build_app(*state, ex, loops.executors());
  auto bound = server->listen(config.bind.ip, config.bind.port);
  if (!bound) {
    const Error& e = bound.error();
    std::string reason = e.causes().empty() ? e.message() : e.causes().back();
    co_return Error(fmt::format("failed to bind proxy to {}", config.bind.to_string()), Error(std::move(reason)));
  }
  plog::info(kProxyTarget, fmt::format("proxy listening on {}", config.bind.to_string()));
  // The server serves on the event loops until a termination signal; it
  // has no failure of its own to wait for. Then it stops listening at once,
  // closes its idle connections, lets the answers in progress go on for a
  // short grace and cuts off the rest (their upstream requests end with
  // them); the connections, the event loops and the state go before the
  // program exits.
  boost::system::error_code ec;
  const int signal = co_await signals.async_wait(rt::asio::redirect_error(rt::asio::use_awaitable, ec));
  if (ec) co_return Error("proxy server exited", Error(ec.message()));
  plog::info(kProxyTarget, fmt::format("received {}, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM"));
  auto stopping = server->stop(kStopGrace);
  co_await std::move(stopping);
  server.reset();
  co_return Status{};
}

void log_startup_config(const ProxyConfig& config) {
  plog::info(kProxyTarget, "fennowl-proxy starting");
  plog::info(kProxyTarget, fmt::format("  bind: {}", config.bind.to_string()));
  if (config.local) {
    plog::info(kProxyTarget, fmt::format("  local: {} (model: {})", config.local->url, config.local->model));
  } else {
    plog::info(kProxyTarget, "  local: not configured");
  }
  if (config.remote) {
    plog::info(kProxyTarget, fmt::format("  remote: {} (model: {}, provider: {})", config.remote->url,
                                         config.remote->model, provider::to_string(config.remote->provider)));
  } else {
    plog::info(kProxyTarget, "  remote: not configured");
  }
  plog::info(kProxyTarget, fmt::format("  classifier: {}", debug_name(config.classifier_mode)));
}

void warn_if_not_loopback(const ProxyConfig& config) {
  if (config.bind.is_loopback()) return;
  plog::warn(kProxyTarget,
             "listening on an address other machines can reach: every request forwarded to the remote API "
             "carries the configured API key, whoever sent it",
             {{"bind", config.bind.to_string()}});
}

}  // namespace fennowl::proxy
