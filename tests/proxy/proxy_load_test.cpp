// The built fennowl-proxy under many streams at once: 1,000 streamed chat
// completions through it to a fast fake model server, each one's body
// checked byte for byte against what the server sent for that request.
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "fakes/fast_sse_server.h"
#include "net/http_client.h"
#include "proxy_process.h"
#include "test_support.h"

namespace fennowl::proxy {
namespace load_tests {

using namespace std::chrono_literals;
using fakes::FastSseServer;
using proxy::testing::ProxyProcess;

constexpr std::size_t kStreams = 1000;
constexpr std::size_t kEvents = 40;

// Room for both ends of every connection of the test (clients and fake
// server) and some to spare.
bool raise_fd_limit(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  lim.rlim_cur = std::min(lim.rlim_max, std::max(wanted, lim.rlim_cur));
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= wanted;
}

struct Outcome {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string error;
};

rt::Task<Outcome> one_stream(std::string url, std::string tag) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"content-type", "application/json"}};
  req.body = fmt::format(R"({{"messages":[{{"role":"user","content":"tag-{}"}}],"stream":true}})", tag);
  // A bound for a stuck stream, far above what a healthy one takes.
  req.timeout = 120s;
  auto sending = http::send(std::move(req));
  auto sent = co_await std::move(sending);
  Outcome out;
  if (!sent) {
    out.error = sent.error().chain();
    co_return out;
  }
  out.status = sent->status();
  out.content_type = http::find_header(sent->headers(), "content-type").value_or("");
  auto reading = sent->read_to_end();
  auto body = co_await std::move(reading);
  if (!body) {
    out.error = body.error().chain();
    co_return out;
  }
  out.body = std::move(*body);
  co_return out;
}

TEST(ProxyLoad, ThousandConcurrentStreamsArriveByteForByte) {
  if (!raise_fd_limit(2 * kStreams + 256)) GTEST_SKIP() << "the open-file limit is too low for this test";
  FastSseServer upstream(kEvents);
  test::TempDir tmp;
  const std::uint16_t port = test::free_port();
  const std::map<std::string, std::string> env{{"HOME", tmp.path().string()}};
  ProxyProcess proc(FENNOWL_PROXY_PATH,
                    {"--bind", fmt::format("127.0.0.1:{}", port), "--local-url", upstream.base_url(),
                     "--local-model", "local-model", "--classifier-mode", "disabled"},
                    env, tmp.path());
  ASSERT_TRUE(proc.wait_listening()) << proc.out() << proc.err();

  rt::Runtime client(4, 1);
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
  std::vector<std::future<Outcome>> futures;
  futures.reserve(kStreams);
  for (std::size_t i = 0; i < kStreams; ++i)
    futures.push_back(
        rt::asio::co_spawn(client.executor(), one_stream(url, std::to_string(i)), rt::asio::use_future));

  std::size_t intact = 0;
  for (std::size_t i = 0; i < kStreams; ++i) {
    ASSERT_EQ(futures[i].wait_for(180s), std::future_status::ready) << "stream " << i << " never ended";
    const Outcome o = futures[i].get();
    const std::string want = FastSseServer::body_for(std::to_string(i), kEvents);
    EXPECT_TRUE(o.error.empty()) << "stream " << i << ": " << o.error;
    EXPECT_EQ(o.status, 200u) << "stream " << i;
    EXPECT_EQ(o.content_type, "text/event-stream; charset=utf-8") << "stream " << i;
    if (o.body == want) {
      ++intact;
    } else if (o.error.empty()) {
      ADD_FAILURE() << "stream " << i << " arrived altered: " << o.body.size() << " bytes of " << want.size();
    }
  }
  EXPECT_EQ(intact, kStreams);
  // Each request reached the upstream once.
  EXPECT_EQ(upstream.streams_served(), kStreams);
  EXPECT_FALSE(proc.exited()) << proc.err();
}

}  // namespace load_tests
}  // namespace fennowl::proxy
