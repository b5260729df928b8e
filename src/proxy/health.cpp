#include "proxy/health.h"

#include <mutex>

#include <fmt/format.h>

#include "base/json_text.h"
#include "net/http_client.h"

namespace fennowl::proxy {

std::string health_url(std::string_view local_url) {
  while (local_url.ends_with('/')) local_url.remove_suffix(1);
  return std::string(local_url) + "/health";
}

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

LocalHealthCache::LocalHealthCache(std::chrono::milliseconds ttl, HealthProbe probe, Clock clock)
    : ttl_(ttl), probe_(std::move(probe)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<BackendHealthView> LocalHealthCache::cached() const {
  std::shared_lock lock(mu_);
  if (!entry_) return std::nullopt;
  const auto elapsed = clock_() - entry_->checked_at;
  if (elapsed > ttl_) return std::nullopt;
  return BackendHealthView{true, entry_->healthy, entry_->error};
}

BackendHealthView LocalHealthCache::store(const ProbeResult& result) {
  std::unique_lock lock(mu_);
  entry_ = Entry{clock_(), result.healthy, result.healthy ? std::nullopt : result.error};
  return BackendHealthView{true, entry_->healthy, entry_->error};
}

rt::Task<BackendHealthView> LocalHealthCache::get_or_probe(std::string local_url, std::chrono::milliseconds timeout) {
  if (auto hit = cached()) co_return *hit;
  ProbeResult result = co_await probe_(health_url(local_url), timeout);
  co_return store(result);
}

}  // namespace fennowl::proxy
