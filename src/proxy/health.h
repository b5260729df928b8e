// The proxy's health answer (GET /health) and the cached health probe of the
// local model server that the answer and the route selection share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "base/watch.h"

namespace fennowl::proxy {

// The local part of the health answer.
struct BackendHealthView {
  bool configured = false;
  std::optional<bool> healthy;       // null when not configured
  std::optional<std::string> error;  // the probe's error when it failed
  // The probe could not be sent: the proxy had no descriptor left for its
  // connection. It tells nothing of the server, and is not kept.
  bool inconclusive = false;
  friend bool operator==(const BackendHealthView&, const BackendHealthView&) = default;
};

// One probe's result: healthy, or the reason it is not.
struct ProbeResult {
  bool healthy = false;
  std::optional<std::string> error;
  bool inconclusive = false;  // see BackendHealthView
};

// Probes GET <health url> within the time-out. The real one sends the
// request through the HTTP client; tests count and script probes.
using HealthProbe = std::function<rt::Task<ProbeResult>(std::string url, std::chrono::milliseconds timeout)>;

// GET <url> through the HTTP client: connecting within `connect_timeout`,
// the answer's head within the probe's time-out; the body is never read.
HealthProbe http_health_probe(std::chrono::milliseconds connect_timeout);

// The local url without trailing "/" followed by "/health".
std::string health_url(std::string_view local_url);

// "local backend returned 503 Service Unavailable"; a code without a
// standard phrase gets "<unknown status code>".
std::string unhealthy_status_text(unsigned status);

// The compact JSON of GET /health; `local` is nullopt when no local model
// server is configured.
std::string health_response_body(const std::optional<BackendHealthView>& local, bool remote_configured);

// The last probe of the local server, reused while it is not older than the
// cache lifetime. One probe at a time: callers that find the entry stale
// while a probe runs wait for its result instead of probing too (a server
// that hangs would otherwise get a probe per request). The lock is held
// only to look at or replace the entry, never during a probe.
class LocalHealthCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  LocalHealthCache(std::chrono::milliseconds ttl, HealthProbe probe, Clock clock = {});

  rt::Task<BackendHealthView> get_or_probe(std::string local_url, std::chrono::milliseconds timeout);

  // The entry when it is still fresh.
  std::optional<BackendHealthView> cached() const;
  // Replaces the entry, stamped now.
  BackendHealthView store(const ProbeResult& result);

  std::chrono::milliseconds ttl() const { return ttl_; }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point checked_at;
    bool healthy = false;
    std::optional<std::string> error;
  };
  // The probe in flight; its result is published to the callers waiting
  // for it (nothing when the prober was cancelled: they probe again).
  using Flight = Watch<std::optional<BackendHealthView>>::Sender;
  std::optional<BackendHealthView> fresh_locked() const;
  BackendHealthView land(const ProbeResult& result, const std::shared_ptr<Flight>& flight);
  void abandon(const std::shared_ptr<Flight>& flight);

  std::chrono::milliseconds ttl_;
  HealthProbe probe_;
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::optional<Entry> entry_;
  std::shared_ptr<Flight> flight_;
};

struct AppState;

}  // namespace fennowl::proxy

namespace fennowl::http {
class ServerRequest;
class ResponseWriter;
}  // namespace fennowl::http

namespace fennowl::proxy {

// GET /health: always 200 with the JSON health answer; the local server's
// part comes from the health cache (a probe when the entry is stale).
rt::Task<void> health_handler(std::shared_ptr<AppState> state, http::ServerRequest& req, http::ResponseWriter& w);

}  // namespace fennowl::proxy
