/*
 * Asks a server's /health for its status and builds polling on that: probe_status keeps the error,
 * probe folds errors and non-2xx answers into false, and wait_healthy repeats probe.
 */
#include "net/health.h"

#include "net/http_client.h"
#include "net/url_text.h"

namespace fennowl::health {

rt::Task<Result<ProbeAnswer>> probe_status(std::string base_url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "GET";
  req.url = http::join_url(base_url, "/health");
  req.timeout = timeout;
  auto sent = co_await http::send(std::move(req));
  FENNOWL_CO_TRY(sent);
  co_return ProbeAnswer{sent->status(), sent->reason()};
}

rt::Task<bool> probe(std::string base_url, std::chrono::milliseconds timeout) {
  auto answer = co_await probe_status(std::move(base_url), timeout);
  co_return answer && answer->healthy();
}

rt::Task<Status> wait_healthy(std::string base_url, std::chrono::steady_clock::time_point deadline,
                              std::chrono::milliseconds request_timeout, std::chrono::milliseconds interval,
                              std::function<Status(std::uint64_t)> on_failure) {
  for (std::uint64_t failed = 0;; ++failed) {
    if (co_await probe(base_url, request_timeout)) co_return Status{};
    if (on_failure) {
      Status st = on_failure(failed);
      FENNOWL_CO_TRY(st);
    }
    // Checked only after a failed probe, so one probe runs even when the deadline has already
    // passed, and the wait can outlast it by a pause and another probe.
    if (std::chrono::steady_clock::now() >= deadline) co_return Error(ErrorKind::timeout, "health check timed out");
    co_await rt::sleep_for(interval);
  }
}

}  // namespace fennowl::health
