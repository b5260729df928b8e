// Health checks of HTTP model servers: one probe of GET /health, and a wait
// that polls until the server answers healthy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/runtime.h"

namespace fennowl::health {

// What a server answered to GET /health.
struct ProbeAnswer {
  unsigned status = 0;
  std::string reason;  // the server's reason phrase
  bool healthy() const { return status >= 200 && status < 300; }
};

// Sends GET to `base_url` followed by "/health" (a final slash of the URL
// dropped, http::join_url) and reads the answer's head; the body is not read. `timeout`
// bounds the whole probe. An error when no answer came (its kind tells
// connect, timeout, closed ...).
rt::Task<Result<ProbeAnswer>> probe_status(std::string base_url, std::chrono::milliseconds timeout);

// True when the probe got a 2xx answer.
rt::Task<bool> probe(std::string base_url, std::chrono::milliseconds timeout);

// Probes `base_url` until it answers healthy. After each failed probe
// `on_failure` (when given) runs with the number of probes that failed
// before this one (0, 1, 2 ...; also the number of pauses so far); an error
// it returns ends the wait with that error. Then, when `deadline` has
// passed, the wait ends with an error of kind timeout ("health check timed
// out"); otherwise it pauses for `interval` and probes again. Each probe is
// bounded by `request_timeout`.
rt::Task<Status> wait_healthy(std::string base_url, std::chrono::steady_clock::time_point deadline,
                              std::chrono::milliseconds request_timeout, std::chrono::milliseconds interval,
                              std::function<Status(std::uint64_t)> on_failure = {});

}  // namespace fennowl::health
