/*
 * These tests cover the proxy's header handling, its loopback host check, its JSON error bodies
 * and its health reporting. The plain functions are checked against fixed inputs and exact text.
 * LocalHealthCache is driven with a scripted probe and a hand-moved clock, so that its reuse of
 * results can be checked at exact ages without waiting or network access. Its calls are
 * coroutines: run_task completes one at a time, while the concurrency test starts many on one
 * io_context and holds their probe back with a timer.
 */
#include "proxy/headers.h"

#include <future>
#include <set>
#include <stdexcept>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "proxy/error.h"
#include "proxy/health.h"

namespace fennowl::proxy {
namespace headers_tests {

// Accepts lower-case hex digits with dashes at positions 8, 13, 18 and 23. The length test comes
// first, which also keeps the fixed indexes at the end within the string.
bool looks_like_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a or b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// Header names match in any case and the first value wins. An empty value is kept as the id, and
// so are tabs, spaces and printable ASCII. A non-ASCII byte or DEL (0x7f) makes the function
// return a new UUID in place of the client's value.
TEST(ProxyHeadersTest, RequestIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(looks_like_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);

  EXPECT_EQ(request_id({{"X-Request-Id", "abc"}, {"x-request-id", "second"}}), "abc");
  EXPECT_EQ(request_id({{"x-request-id", ""}}), "");
  EXPECT_EQ(request_id({{"x-request-id", "tab\there ~"}}), "tab\there ~");
  EXPECT_TRUE(looks_like_uuid_v4(request_id({})));
  EXPECT_TRUE(looks_like_uuid_v4(request_id({{"x-request-id", "caf\xc3\xa9"}})));
  EXPECT_TRUE(looks_like_uuid_v4(request_id({{"x-request-id", "a\x7f"}})));
}

// The result has lower-case names in a fixed order that does not follow the input, and the first
// of two Accept values is used. Credentials such as Authorization, Cookie and x-api-key are not
// among the forwarded names, so the client's secrets do not travel on.
TEST(ProxyHeadersTest, ForwardHeadersKeepsOnlyFourFirstValues) {
  const http::Headers in = {
      {"Authorization", "Bearer client-secret"},
      {"X-Request-Id", "rid"},
      {"Accept", "text/event-stream"},
      {"accept", "application/json"},
      {"Cookie", "session=1"},
      {"x-api-key", "k"},
      {"Host", "127.0.0.1:8800"},
      {"Content-Length", "12"},
      {"User-Agent", "sdk/1"},
      {"Content-Type", "application/json"},
  };
  const http::Headers want = {
      {"accept", "text/event-stream"},
      {"content-type", "application/json"},
      {"user-agent", "sdk/1"},
      {"x-request-id", "rid"},
  };
  EXPECT_EQ(forward_headers(in), want);
  EXPECT_TRUE(forward_headers({{"authorization", "x"}}).empty());
}

TEST(ProxyHeadersTest, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "localhost.", "app.localhost", "127.0.0.1", "127.1.2.3", "::1",
                        "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"", "localhost.evil.example", "evil.example", "128.0.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1",
                        "127.0.0.1.nip.io"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(ProxyErrorTest, JsonBodies) {
  struct Case {
    ProxyError error;
    unsigned status;
    std::string body;
  };
  // Param stays null unless the error names one, and code is null for authentication errors. An
  // upstream error keeps the status it was given, 429 here, while routing and connection errors
  // become 502. Quotes and newlines in messages must come out escaped.
  const std::vector<Case> cases = {
      {ProxyError::routing("all-local override is on but no local backend is configured"), 502,
       R"({"error":{"message":"all-local override is on but no local backend is configured","type":"api_error","param":null,"code":"proxy_routing_error"}})"},
      {ProxyError::invalid_param("messages", "messages must contain at least one item"), 400,
       R"({"error":{"message":"messages must contain at least one item","type":"invalid_request_error","param":"messages","code":"invalid_request"}})"},
      {ProxyError::invalid_request("invalid request JSON: \"x\""), 400,
       R"({"error":{"message":"invalid request JSON: \"x\"","type":"invalid_request_error","param":null,"code":"invalid_request"}})"},
      {ProxyError::connection("failed to reach upstream backend: refused"), 502,
       R"({"error":{"message":"failed to reach upstream backend: refused","type":"api_connection_error","param":null,"code":"upstream_connection_error"}})"},
      {ProxyError::authentication("key\nmissing"), 401,
       R"({"error":{"message":"key\nmissing","type":"authentication_error","param":null,"code":null}})"},
      {ProxyError::upstream(429, "slow down"), 429,
       R"({"error":{"message":"slow down","type":"api_error","param":null,"code":"upstream_error"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status, c.status);
    EXPECT_EQ(c.error.body(), c.body);
  }
}

// Only the configured but unhealthy local backend makes the status "degraded". With no local
// backend, healthy is null and the status stays "ok", and a missing remote backend does not change
// it either.
TEST(ProxyHealthTest, ResponseShapes) {
  EXPECT_EQ(health_response_body(std::nullopt, true),
            R"({"status":"ok","proxy":"ok","local_backend":{"configured":false,"healthy":null,"error":null},"remote_backend":{"configured":true}})");
  EXPECT_EQ(health_response_body(BackendHealthView{true, true, std::nullopt}, false),
            R"({"status":"ok","proxy":"ok","local_backend":{"configured":true,"healthy":true,"error":null},"remote_backend":{"configured":false}})");
  EXPECT_EQ(health_response_body(BackendHealthView{true, false, "local backend probe timed out"}, true),
            R"({"status":"degraded","proxy":"ok","local_backend":{"configured":true,"healthy":false,"error":"local backend probe timed out"},"remote_backend":{"configured":true}})");
}

// Any run of trailing slashes is removed before /health is added, while a base path is kept. 299
// has no standard reason phrase and gets the placeholder text.
TEST(ProxyHealthTest, UrlsAndStatusTexts) {
  EXPECT_EQ(health_url("http://127.0.0.1:8787"), "http://127.0.0.1:8787/health");
  EXPECT_EQ(health_url("http://127.0.0.1:8787//"), "http://127.0.0.1:8787/health");
  EXPECT_EQ(health_url("http://127.0.0.1:8787/base/"), "http://127.0.0.1:8787/base/health");
  EXPECT_EQ(unhealthy_status_text(503), "local backend returned 503 Service Unavailable");
  EXPECT_EQ(unhealthy_status_text(302), "local backend returned 302 Found");
  EXPECT_EQ(unhealthy_status_text(299), "local backend returned 299 <unknown status code>");
}

// A probe that answers from a script and counts its calls.
struct ScriptedProbe {
  int calls = 0;
  std::vector<std::string> urls;
  // Read at the time of each call, so a test can change the next answer after the probe has been
  // handed to the cache.
  ProbeResult next{true, std::nullopt};
  // The returned function holds a pointer to this object, so the ScriptedProbe must outlive the
  // cache that uses it; the tests declare it first for that order of destruction. The timeout
  // argument is ignored.
  HealthProbe fn() {
    return [this](std::string url, std::chrono::milliseconds) -> rt::Task<ProbeResult> {
      ++calls;
      urls.push_back(std::move(url));
      co_return next;
    };
  }
};

// Runs one coroutine to its end on an io_context of its own. run() returns once no work is left,
// so the future is normally ready by then, and get() hands back the value or rethrows what the
// coroutine threw.
template <class T>
T run_task(rt::Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(ProxyHealthTest, CacheReusesEntriesUpToTheirLifetime) {
  using namespace std::chrono;
  ScriptedProbe probe;
  steady_clock::time_point now{seconds(100)};
  // The clock is a lambda that reads the local variable by reference, so adding to now ages the
  // entry without any real delay.
  LocalHealthCache cache(milliseconds(2000), probe.fn(), [&] { return now; });

  auto view = run_task(cache.get_or_probe("http://127.0.0.1:1/", milliseconds(5)));
  EXPECT_EQ(view, (BackendHealthView{true, true, std::nullopt}));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.urls.back(), "http://127.0.0.1:1/health");

  probe.next = {false, "local backend probe timed out"};
  now += milliseconds(2000);  // exactly as old as the lifetime: still used
  // The first call had a trailing slash and this one has none, yet no new probe runs: both
  // spellings reach the same entry.
  view = run_task(cache.get_or_probe("http://127.0.0.1:1", milliseconds(5)));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(view.healthy, true);

  // One nanosecond past the 2000 ms lifetime is enough to make the entry stale, which fixes the
  // comparison as "age <= lifetime".
  now += nanoseconds(1);
  view = run_task(cache.get_or_probe("http://127.0.0.1:1", milliseconds(5)));
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(view, (BackendHealthView{true, false, "local backend probe timed out"}));
  // A failed probe is cached like a success.
  view = run_task(cache.get_or_probe("http://127.0.0.1:1", milliseconds(5)));
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(view.healthy, false);
}

TEST(ProxyHealthTest, ZeroLifetimeProbesWhenTimeMoved) {
  using namespace std::chrono;
  ScriptedProbe probe;
  steady_clock::time_point now{seconds(1)};
  LocalHealthCache cache(milliseconds(0), probe.fn(), [&] { return now; });
  (void)run_task(cache.get_or_probe("u", milliseconds(1)));
  (void)run_task(cache.get_or_probe("u", milliseconds(1)));
  EXPECT_EQ(probe.calls, 1);  // same instant: elapsed 0 <= 0
  now += microseconds(1);
  (void)run_task(cache.get_or_probe("u", milliseconds(1)));
  EXPECT_EQ(probe.calls, 2);
}

// Callers that find the entry stale while a probe runs wait for its result
// instead of probing too; when the prober is cancelled, one of them probes
// in its place and the others wait for that probe.
TEST(ProxyHealthTest, ConcurrentCallersShareOneProbe) {
  using namespace std::chrono;
  for (const bool prober_fails : {false, true}) {
    SCOPED_TRACE(prober_fails ? "the first prober fails" : "one probe");
    boost::asio::io_context io;
    // Holds every probe until the callers have all arrived.
    boost::asio::steady_timer gate(io, steady_clock::time_point::max());
    int calls = 0;
    HealthProbe probe = [&](std::string, milliseconds) -> rt::Task<ProbeResult> {
      // The call number is taken before the wait, because calls may have grown by the time this
      // probe resumes and the check below must still recognise the first one.
      const int call = ++calls;
      boost::system::error_code ec;
      // redirect_error stores the cancellation in ec instead of throwing, so moving the gate
      // resumes the probe normally and only the explicit throw makes it fail.
      co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (prober_fails && call == 1) throw std::runtime_error("the prober went away");
      co_return ProbeResult{false, "local backend probe timed out"};
    };
    // Time stands still, so with a zero lifetime a finished probe has age 0 and still counts as
    // fresh for the callers that waited for it.
    const steady_clock::time_point now{seconds(1)};
    LocalHealthCache cache(milliseconds(0), probe, [&] { return now; });
    std::vector<std::future<BackendHealthView>> callers;
    // The callers are queued ahead of the opener on an io_context run by one thread, so they have
    // started before the gate moves. Caller 0 comes first and is the one that probes.
    for (int i = 0; i < 20; ++i)
      callers.push_back(boost::asio::co_spawn(io, cache.get_or_probe("u", milliseconds(1)), boost::asio::use_future));
    boost::asio::co_spawn(
        io,
        [&]() -> rt::Task<void> {
          // Cancels the waiting probe, and lets later ones through at once.
          gate.expires_at(steady_clock::time_point::min());
          co_return;
        },
        boost::asio::detached);
    io.run();
    // When the first probe throws, one waiting caller makes call 2 and the rest share its result;
    // otherwise call 1 serves all 20 callers.
    EXPECT_EQ(calls, prober_fails ? 2 : 1);
    const BackendHealthView want{true, false, "local backend probe timed out"};
    for (std::size_t i = 0; i < callers.size(); ++i) {
      // The exception reaches only the caller whose own probe threw. The other 19 must still get a
      // view.
      if (prober_fails && i == 0) {
        EXPECT_THROW(callers[i].get(), std::runtime_error);
      } else {
        EXPECT_EQ(callers[i].get(), want) << i;
      }
    }
  }
}

}  // namespace headers_tests
}  // namespace fennowl::proxy
