// Latency that fennowl-proxy adds to a streamed chat completion. The same
// 200-event stream is fetched straight from a fast, multi-threaded fake model
// server and through the proxy in front of it, by 1, 16 and 256 clients at
// once; the three client counts and the two paths take turns within one run.
// For each, the p50 and p99 of the time to the first body byte and to the
// last one, and what the proxy adds to each, against the targets:
//   1 and 16 streams: added p50 <= 0.2 ms, added p99 <= 1 ms
//   256 streams:      added p99 <= 5 ms
// For scale, with --bare-relay each line is followed by what a bare TCP
// relay (bare_relay.h: two blocking threads per connection, no HTTP work)
// adds on the same path, measured in the same rounds: the cost of the extra
// hop itself on this machine. (Its hundreds of threads change the machine
// the proxy is measured on, so it is not measured by default.)
// Also: answers per second on the small 400 path (a body that is not JSON),
// the peak resident memory of the built program idle (target <= 15 MB) and
// after 1,000 streams at once, and what 100,000 remembered conversations
// add to a stream that names its conversation (target: nothing beyond
// noise, p50 within 0.1 ms of a proxy that remembers none).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/runtime.h"
#include "fakes/fast_sse_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "proxy/log.h"
#include "proxy/mod.h"
#include "test_support.h"
#include "bare_relay.h"
#include "proxy_in_process.h"

namespace {

using namespace fennowl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kEvents = 200;
constexpr int kRounds = 25;
// Batches per round of each client count, so that each gets enough samples.
const std::map<int, int> kRepeats{{1, 20}, {16, 4}, {256, 1}};
constexpr double kAddedP50Ms = 0.2;
constexpr double kAddedP99Ms = 1.0;
constexpr double kAddedP99At256Ms = 5.0;
constexpr double kIdleRssMb = 15.0;

struct Sample {
  double first = -1;  // ms to the first body byte
  double last = -1;   // ms to the end of the body
};

std::string body_for(std::string_view tag) {
  return fmt::format(R"({{"model":"local","messages":[{{"role":"user","content":"tag-{}"}}],"stream":true}})", tag);
}

std::atomic<std::uint64_t> g_tag{0};
std::atomic<std::uint64_t> g_corrupt{0};

// One streamed request to `url`, its body checked byte for byte; with an
// x-conversation-id when `conversation` is not empty.
rt::Task<Sample> one_stream(std::string url, std::string conversation = {}) {
  const std::string tag = std::to_string(g_tag++);
  const auto t0 = Clock::now();
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"content-type", "application/json"}};
  if (!conversation.empty()) req.headers.emplace_back("x-conversation-id", std::move(conversation));
  req.body = body_for(tag);
  auto sending = http::send(std::move(req));
  auto resp = co_await std::move(sending);
  Sample s;
  if (!resp || !resp->success()) co_return s;
  std::string body;
  for (;;) {
    auto next = resp->next_piece();
    auto piece = co_await std::move(next);
    if (!piece) co_return Sample{};
    if (!*piece) break;
    if (body.empty() && !(*piece)->empty()) s.first = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    body += **piece;
  }
  s.last = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (body != fakes::FastSseServer::body_for(tag, kEvents)) {
    ++g_corrupt;
    co_return Sample{};
  }
  co_return s;
}

// `n` streams at once; their samples.
std::vector<Sample> batch(rt::Runtime& rt, const std::string& url, int n) {
  std::vector<std::future<Sample>> futures;
  futures.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    futures.push_back(rt::asio::co_spawn(rt.executor(), one_stream(url), rt::asio::use_future));
  std::vector<Sample> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Requests per second of `total` small requests whose answer is a 400, from
// `clients` clients one request after the other.
double bad_request_rate(rt::Runtime& rt, const std::string& url, int clients, int total) {
  auto one_client = [](std::string u, int count) -> rt::Task<int> {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      http::Request req;
      req.method = "POST";
      req.url = u;
      req.headers = {{"content-type", "application/json"}};
      req.body = "{not json";
      auto fetching = http::fetch(std::move(req));
      auto r = co_await std::move(fetching);
      if (r && r->status == 400) ++ok;
    }
    co_return ok;
  };
  const auto t0 = Clock::now();
  std::vector<std::future<int>> futures;
  for (int c = 0; c < clients; ++c)
    futures.push_back(rt::asio::co_spawn(rt.executor(), one_client(url, total / clients), rt::asio::use_future));
  int ok = 0;
  for (auto& f : futures) ok += f.get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ok != total / clients * clients) std::printf("400 path: %d of %d answers were not 400\n", total - ok, total);
  return ok / secs;
}

double peak_rss_mb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// The chat path with 100,000 remembered conversations against none: two
// proxies in front of the same upstream, one whose conversation choices
// were recorded for 100,000 conversations (it keeps the 10,000 most
// recent), take turns with one stream at a time; every stream names a
// conversation, one the full proxy remembers. The choices are "automatic",
// so both take the same road.
bool measure_conversations(rt::Runtime& rt, const std::string& upstream_url) {
  constexpr int kConversations = 100'000;
  constexpr int kConversationRounds = 20;
  constexpr int kStreamsPerTurn = 50;
  constexpr double kAddedP50Limit = 0.1;
  bench::InProcessProxy none, full;
  if (!none.start(upstream_url) || !full.start(upstream_url)) return false;
  for (int i = 0; i < kConversations; ++i)
    full.state->conversations->record("bench", fmt::format("conversation-{}", i), "auto");
  std::vector<double> none_ms, full_ms;
  long failed = 0;
  std::uint64_t next = 0;
  for (int round = 0; round <= kConversationRounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool remembered = (round + turn) % 2 == 0;
      bench::InProcessProxy& proxy = remembered ? full : none;
      const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", proxy.port);
      for (int k = 0; k < kStreamsPerTurn; ++k) {
        // One of the 10,000 most recent conversations, a different one each time.
        const std::string id = fmt::format("conversation-{}", kConversations - 1 - static_cast<int>(next++ % 10'000));
        auto streaming = one_stream(url, id);
        const Sample s = rt.block_on(std::move(streaming));
        if (s.last < 0) {
          ++failed;
          continue;
        }
        if (round > 0) (remembered ? full_ms : none_ms).push_back(s.last);
      }
    }
  }
  const double n50 = percentile(none_ms, 0.5), n99 = percentile(none_ms, 0.99);
  const double f50 = percentile(full_ms, 0.5), f99 = percentile(full_ms, 0.99);
  const bool ok = failed == 0 && f50 - n50 <= kAddedP50Limit;
  std::printf(
      "100,000 remembered conversations (%zu kept): stream p50 %7.3f p99 %7.3f | none remembered p50 %7.3f p99 "
      "%7.3f | added p50 %6.3f (<= %.1f) p99 %6.3f ms, %zu samples%s: %s\n",
      full.state->conversations->size(), f50, f99, n50, n99, f50 - n50, kAddedP50Limit, f99 - n99, full_ms.size(),
      failed ? fmt::format(", {} failed", failed).c_str() : "", ok ? "met" : "MISSED");
  return ok;
}

// Peak memory of the built program, idle and after 1,000 streams at once.
void measure_rss(rt::Runtime& rt, const std::string& upstream_url) {
  const std::uint16_t port = test::free_port();
  std::vector<std::string> args{FENNOWL_PROXY_PATH, "--bind", fmt::format("127.0.0.1:{}", port),
                                "--local-url", upstream_url, "--local-model", "local-model",
                                "--classifier-mode", "disabled"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    null = std::freopen("/dev/null", "w", stderr);
    ::execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    auto probing = http::http_get(fmt::format("http://127.0.0.1:{}/health", port), {}, 1s);
    auto r = rt.block_on(std::move(probing));
    up = static_cast<bool>(r);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  if (!up) {
    std::printf("peak RSS: the proxy did not start\n");
  } else {
    std::this_thread::sleep_for(100ms);
    const double idle = peak_rss_mb(pid);
    const auto samples = batch(rt, url, 1000);
    const auto failed = std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return s.last < 0; });
    const double loaded = peak_rss_mb(pid);
    std::printf("peak RSS: idle %.1f MB (target <= %.0f): %s | after 1000 streams at once %.1f MB (%ld failed)\n", idle,
                kIdleRssMb, idle <= kIdleRssMb ? "met" : "MISSED", loaded, static_cast<long>(failed));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_relay = argc > 1 && std::string_view(argv[1]) == "--bare-relay";
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  fakes::FastSseServer upstream(kEvents);

  bench::InProcessProxy proxy_app;
  if (!proxy_app.start(upstream.base_url())) return 1;
  const std::string direct_url = upstream.base_url() + "/v1/chat/completions";
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", proxy_app.port);
  std::optional<bench::BareRelay> relay;
  if (with_relay) relay.emplace(upstream.port());
  if (relay && relay->port() == 0) return 1;
  const std::string relay_url = relay ? fmt::format("http://127.0.0.1:{}/v1/chat/completions", relay->port()) : "";

  rt::Runtime client_rt(4, 2);
  struct Series {
    std::vector<double> first, last;
    long failed = 0;
  };
  std::map<int, Series> direct, proxied, relayed;
  auto keep = [](Series& s, const std::vector<Sample>& samples) {
    for (const auto& x : samples) {
      if (x.last < 0) {
        ++s.failed;
        continue;
      }
      s.first.push_back(x.first);
      s.last.push_back(x.last);
    }
  };
  for (int round = 0; round <= kRounds; ++round) {
    for (const auto& [n, repeats] : kRepeats) {
      for (int r = 0; r < repeats; ++r) {
        // The paths take turns going first.
        std::vector<std::pair<const std::string*, Series*>> paths{{&direct_url, &direct[n]}, {&proxy_url, &proxied[n]}};
        if (relay) paths.emplace_back(&relay_url, &relayed[n]);
        for (std::size_t k = 0; k < paths.size(); ++k) {
          const auto& [url, series] = paths[(static_cast<std::size_t>(round + r) + k) % paths.size()];
          auto samples = batch(client_rt, *url, n);
          if (round > 0) keep(*series, samples);  // round 0 warms up: connections, the health probe
        }
      }
    }
  }

  bool met = true;
  for (const auto& [n, repeats] : kRepeats) {
    (void)repeats;
    const Series& d = direct[n];
    const Series& p = proxied[n];
    const Series& b = relayed[n];
    const double target50 = n == 256 ? -1 : kAddedP50Ms;
    const double target99 = n == 256 ? kAddedP99At256Ms : kAddedP99Ms;
    for (const auto& [what, dv, pv, bv] :
         {std::tuple{"first byte", &d.first, &p.first, &b.first}, {"last byte ", &d.last, &p.last, &b.last}}) {
      const double d50 = percentile(*dv, 0.5), d99 = percentile(*dv, 0.99);
      const double p50 = percentile(*pv, 0.5), p99 = percentile(*pv, 0.99);
      const double a50 = p50 - d50, a99 = p99 - d99;
      const bool ok = d.failed == 0 && p.failed == 0 && (target50 < 0 || a50 <= target50) && a99 <= target99;
      met = met && ok;
      std::printf(
          "%3d streams, %s: direct p50 %7.3f p99 %7.3f | proxy p50 %7.3f p99 %7.3f | added p50 %6.3f%s p99 %6.3f "
          "(<= %.1f) ms, %zu samples%s: %s\n",
          n, what, d50, d99, p50, p99, a50, target50 < 0 ? "" : fmt::format(" (<= {:.1f})", target50).c_str(), a99,
          target99, pv->size(),
          d.failed + p.failed ? fmt::format(", {} failed", d.failed + p.failed).c_str() : "", ok ? "met" : "MISSED");
      if (relay)
        std::printf("    bare TCP relay on the same path: added p50 %6.3f p99 %6.3f ms%s\n",
                    percentile(*bv, 0.5) - d50, percentile(*bv, 0.99) - d99,
                    b.failed ? fmt::format(", {} failed", b.failed).c_str() : "");
    }
  }
  if (g_corrupt) std::printf("%lu streams arrived altered\n", static_cast<unsigned long>(g_corrupt.load()));
  std::printf("400 path: %.0f answers/s (16 clients)\n", bad_request_rate(client_rt, proxy_url, 16, 20000));
  std::fflush(stdout);
  met = measure_conversations(client_rt, upstream.base_url()) && met;
  std::fflush(stdout);
  measure_rss(client_rt, upstream.base_url());
  std::printf("%s\n", met ? "all latency targets met" : "some latency targets MISSED");
  std::fflush(stdout);
  std::_Exit(met ? 0 : 1);
}
