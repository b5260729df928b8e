#include "proxy/health.h"

#include <mutex>

#include <fmt/format.h>

#include "base/json_text.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/url_text.h"
#include "proxy/mod.h"
#include "proxy/respond.h"

namespace fennowl::proxy {

std::string health_url(std::string_view local_url) { return http::join_url(local_url, "/health"); }

std::string unhealthy_status_text(unsigned status) {
  std::string_view reason = http::canonical_reason(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("local backend returned {} {}", status, reason);
}

std::string health_response_body(const std::optional<BackendHealthView>& local, bool remote_configured) {
  const bool degraded = local && local->healthy == false;
  std::string out = R"({"status":)";
  out += degraded ? R"("degraded")" : R"("ok")";
  out += R"(,"proxy":"ok","local_backend":{"configured":)";
  out += local && local->configured ? "true" : "false";
  out += R"(,"healthy":)";
  if (local && local->healthy) {
    out += *local->healthy ? "true" : "false";
  } else {
    out += "null";
  }
  out += R"(,"error":)";
  if (local && local->error) {
    json_text::append_string(out, *local->error);
  } else {
    out += "null";
  }
  out += R"(},"remote_backend":{"configured":)";
  out += remote_configured ? "true" : "false";
  out += "}}";
  return out;
}

HealthProbe http_health_probe(std::chrono::milliseconds connect_timeout) {
  return [connect_timeout](std::string url, std::chrono::milliseconds timeout) -> rt::Task<ProbeResult> {
    http::Request req;
    req.method = "GET";
    req.url = std::move(url);
    req.connect_timeout = connect_timeout;
    req.timeout = timeout;
    auto answer = co_await http::send(std::move(req));
    if (!answer) {
      if (answer.error().is(ErrorKind::timeout)) co_return ProbeResult{false, "local backend probe timed out"};
      co_return ProbeResult{false, fmt::format("local backend probe failed: {}", answer.error().chain()),
                            http::is_out_of_descriptors(answer.error())};
    }
    if (answer->success()) co_return ProbeResult{true, std::nullopt};
    co_return ProbeResult{false, unhealthy_status_text(answer->status())};
  };
}

LocalHealthCache::LocalHealthCache(std::chrono::milliseconds ttl, HealthProbe probe, Clock clock)
    : ttl_(ttl), probe_(std::move(probe)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<BackendHealthView> LocalHealthCache::fresh_locked() const {
  if (!entry_) return std::nullopt;
  const auto elapsed = clock_() - entry_->checked_at;
  if (elapsed > ttl_) return std::nullopt;
  return BackendHealthView{true, entry_->healthy, entry_->error};
}

std::optional<BackendHealthView> LocalHealthCache::cached() const {
  std::shared_lock lock(mu_);
  return fresh_locked();
}

BackendHealthView LocalHealthCache::store(const ProbeResult& result) {
  std::unique_lock lock(mu_);
  entry_ = Entry{clock_(), result.healthy, result.healthy ? std::nullopt : result.error};
  return BackendHealthView{true, entry_->healthy, entry_->error};
}

BackendHealthView LocalHealthCache::land(const ProbeResult& result, const std::shared_ptr<Flight>& flight) {
  BackendHealthView view;
  {
    std::unique_lock lock(mu_);
    if (result.inconclusive) {
      view = BackendHealthView{true, false, result.error, true};
    } else {
      entry_ = Entry{clock_(), result.healthy, result.healthy ? std::nullopt : result.error};
      view = BackendHealthView{true, entry_->healthy, entry_->error};
    }
    if (flight_ == flight) flight_.reset();
  }
  flight->publish(view);
  return view;
}

void LocalHealthCache::abandon(const std::shared_ptr<Flight>& flight) {
  {
    std::unique_lock lock(mu_);
    if (flight_ == flight) flight_.reset();
  }
  flight->publish(std::nullopt);
}

rt::Task<BackendHealthView> LocalHealthCache::get_or_probe(std::string local_url, std::chrono::milliseconds timeout) {
  if (auto hit = cached()) co_return *hit;
  auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    std::optional<Watch<std::optional<BackendHealthView>>::Receiver> waiting;
    std::shared_ptr<Flight> leading;
    std::optional<BackendHealthView> hit;
    {
      std::unique_lock lock(mu_);
      hit = fresh_locked();
      if (!hit) {
        // Subscribed under the lock, before the probe can land.
        if (flight_) {
          waiting.emplace(flight_->subscribe(ex));
        } else {
          flight_ = std::make_shared<Flight>(std::nullopt);
          leading = flight_;
        }
      }
    }
    if (hit) co_return *hit;
    if (waiting) {
      (void)co_await waiting->changed();
      if (auto seen = waiting->borrow()) co_return *seen;
      continue;  // the prober was cancelled: probe again
    }
    // A prober cancelled mid-probe still releases those waiting for it.
    struct Landing {
      LocalHealthCache* cache;
      std::shared_ptr<Flight> flight;
      bool landed = false;
      ~Landing() {
        if (!landed) cache->abandon(flight);
      }
    } landing{this, leading};
    auto probing = probe_(health_url(local_url), timeout);
    const ProbeResult result = co_await std::move(probing);
    landing.landed = true;
    co_return land(result, leading);
  }
}

rt::Task<void> health_handler(std::shared_ptr<AppState> state, http::ServerRequest&, http::ResponseWriter& w) {
  std::optional<BackendHealthView> local;
  if (state->config.local) {
    auto probing = state->health_cache->get_or_probe(state->config.local->url, state->config.health_timeout);
    local = co_await std::move(probing);
  }
  co_await send_json(w, 200, health_response_body(local, state->config.remote.has_value()));
}

}  // namespace fennowl::proxy
