// Latency that fennowl-proxy adds to a streamed messages request: the same
// event stream (200 chunks) fetched straight from a fast, multi-threaded fake
// model server as a chat completion, and through the proxy's /v1/messages in front of it
// (request and every event translated), by 1 and 64 clients at once, the two
// paths interleaved round by round. Prints the p50 and p99 of the
// whole-stream time of each path and the difference, against targets for
// the added time. With --bare-relay, also what a bare TCP relay
// (bare_relay.h) adds to the direct chat-completions request, in the same
// rounds: the cost of the extra hop itself on this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "bare_relay.h"
#include "base/runtime.h"
#include "fakes/fast_sse_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy/log.h"
#include "proxy/mod.h"
#include "proxy_in_process.h"

namespace {

using namespace fennowl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kEvents = 200;
// Targets for the added time per stream, by clients at once (a negative
// target: none).
struct Level {
  int streams;
  int rounds;  // enough batches for a p99 of a few hundred streams
  double target_p50_ms;
  double target_p99_ms;
};
constexpr Level kLevels[] = {{1, 300, 0.3, 1.5}, {64, 8, -1, 8.0}};

const std::string kChatBody =
    R"({"model":"local","messages":[{"role":"user","content":"hi"}],"stream":true,)"
    R"("stream_options":{"include_usage":true},"max_tokens":256})";
const std::string kMessagesBody =
    R"({"model":"local","system":"be brief","messages":[{"role":"user","content":"hi"}],"stream":true,)"
    R"("max_tokens":256})";

// One streamed request to `url`; its time from sending to the end of the body.
rt::Task<double> one_stream(std::string url, const std::string& payload) {
  const auto t0 = Clock::now();
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"content-type", "application/json"}};
  req.body = payload;
  auto sending = http::send(std::move(req));
  auto resp = co_await std::move(sending);
  if (!resp || !resp->success()) co_return -1;
  auto reading = resp->read_to_end();
  auto body = co_await std::move(reading);
  if (!body) co_return -1;
  co_return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `n` streams at once; their times.
rt::Task<std::vector<double>> batch(std::string url, const std::string& body, int n) {
  auto ex = co_await rt::asio::this_coro::executor;
  std::vector<std::future<double>> futures;
  futures.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) futures.push_back(rt::asio::co_spawn(ex, one_stream(url, body), rt::asio::use_future));
  std::vector<double> out;
  // Waiting on the futures blocks this worker; the others serve the streams.
  co_await rt::spawn_blocking(rt::Runtime::current_blocking(), [&] {
    for (auto& f : futures) out.push_back(f.get());
  });
  co_return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_relay = argc > 1 && std::string_view(argv[1]) == "--bare-relay";

  // One thread per connection upstream, so that the fake server is not what
  // limits many streams at once.
  fakes::FastSseServer upstream(kEvents);

  bench::InProcessProxy proxy_app;
  if (!proxy_app.start(upstream.base_url())) return 1;
  const std::string direct_url = upstream.base_url() + "/v1/chat/completions";
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}/v1/messages", proxy_app.port);
  std::optional<bench::BareRelay> relay;
  if (with_relay) relay.emplace(upstream.port());
  if (relay && relay->port() == 0) return 1;
  const std::string relay_url = relay ? fmt::format("http://127.0.0.1:{}/v1/chat/completions", relay->port()) : "";

  rt::Runtime client_rt(4, 2);
  bool met = true;
  for (const Level& level : kLevels) {
    const int n = level.streams;
    std::vector<double> direct, proxied, relayed;
    struct Path {
      const std::string* url;
      const std::string* body;
      std::vector<double>* times;
    };
    std::vector<Path> paths{{&direct_url, &kChatBody, &direct}, {&proxy_url, &kMessagesBody, &proxied}};
    if (relay) paths.push_back({&relay_url, &kChatBody, &relayed});
    for (int round = 0; round < level.rounds + 1; ++round) {
      // The paths take turns going first, so none meets a warmer fake
      // server every time.
      for (std::size_t k = 0; k < paths.size(); ++k) {
        const Path& path = paths[(static_cast<std::size_t>(round) + k) % paths.size()];
        auto times = client_rt.block_on(batch(*path.url, *path.body, n));
        if (round > 0) path.times->insert(path.times->end(), times.begin(), times.end());  // round 0 warms up
      }
    }
    const auto failed = std::count(direct.begin(), direct.end(), -1.0) + std::count(proxied.begin(), proxied.end(), -1.0);
    const double d50 = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
    const double p50 = percentile(proxied, 0.5), p99 = percentile(proxied, 0.99);
    const double a50 = p50 - d50, a99 = p99 - d99;
    const bool ok = failed == 0 && (level.target_p50_ms < 0 || a50 <= level.target_p50_ms) &&
                    (level.target_p99_ms < 0 || a99 <= level.target_p99_ms);
    met = met && ok;
    const auto target = [](double t) { return t < 0 ? std::string("no target") : fmt::format("target <= {:.1f}", t); };
    std::printf(
        "%3d streams (%zu each way): direct p50 %7.3f ms p99 %7.3f ms | messages p50 %7.3f ms p99 %7.3f ms | "
        "added p50 %6.3f ms (%s) p99 %6.3f ms (%s)%s: %s\n",
        n, direct.size(), d50, d99, p50, p99, a50, target(level.target_p50_ms).c_str(), a99,
        target(level.target_p99_ms).c_str(), failed ? fmt::format(", {} failed", failed).c_str() : "",
        ok ? "met" : "MISSED");
    if (relay) {
      // A failed relayed stream is counted, not timed.
      const auto relay_failed = std::erase(relayed, -1.0);
      std::printf("    bare TCP relay on the direct path: added p50 %6.3f ms p99 %6.3f ms%s\n", percentile(relayed, 0.5) - d50,
                  percentile(relayed, 0.99) - d99,
                  relay_failed ? fmt::format(", {} failed", relay_failed).c_str() : "");
    }
  }
  std::printf("%s\n", met ? "all targets met" : "some targets MISSED");
  std::fflush(stdout);
  std::_Exit(met ? 0 : 1);
}
