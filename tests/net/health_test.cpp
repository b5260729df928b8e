#include "net/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_chat_server.h"

namespace fennowl::health::probe_test {
namespace {

using fakes::FakeChatServer;
using namespace std::chrono_literals;

template <class T>
T run(rt::Runtime& rt, rt::Task<T> task) {
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*rt.block_on(wrapped(std::move(task))));
}

TEST(HealthProbe, StatusesAndFailures) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  auto ok = run(rt, probe_status(srv.base_url(), 5s));
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_TRUE(ok->healthy());
  EXPECT_TRUE(run(rt, probe(srv.base_url(), 5s)));

  for (unsigned status : {204u, 302u, 503u}) {
    srv.set_health(status, "{}");
    auto r = run(rt, probe_status(srv.base_url(), 5s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->healthy(), status == 204u) << status;
  }

  std::string closed;
  {
    FakeChatServer gone;
    closed = gone.base_url();
  }
  auto refused = run(rt, probe_status(closed, 5s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::connect);
  EXPECT_FALSE(run(rt, probe(closed, 5s)));

  srv.set_health(200, "{}", 1h);  // never answers in time
  auto slow = run(rt, probe_status(srv.base_url(), 100ms));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), ErrorKind::timeout);
}

TEST(HealthWait, PollsUntilHealthyReportingEachFailure) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  srv.set_health(503, R"({"status":"loading"})");
  std::vector<std::uint64_t> failures;
  auto on_failure = [&](std::uint64_t n) -> Status {
    failures.push_back(n);
    if (n == 2) srv.set_health(200);  // healthy from the fourth probe on
    return {};
  };
  auto far = std::chrono::steady_clock::now() + 1h;
  Status st = run(rt, wait_healthy(srv.base_url(), far, 5s, 1ms, on_failure));
  ASSERT_TRUE(st.ok()) << st.error().chain();
  EXPECT_EQ(failures, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(srv.requests().size(), 4u);
}

TEST(HealthWait, EndsAtTheDeadlineOrWhenTheCallbackSaysSo) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  srv.set_health(503);
  // A deadline already past: one probe, one report, then the time-out.
  int reports = 0;
  Status late = run(rt, wait_healthy(srv.base_url(), std::chrono::steady_clock::now(), 5s, 1ms,
                                     [&](std::uint64_t) -> Status {
                                       ++reports;
                                       return {};
                                     }));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), ErrorKind::timeout);
  EXPECT_EQ(reports, 1);

  Status stopped = run(rt, wait_healthy(srv.base_url(), std::chrono::steady_clock::now() + 1h, 5s, 1ms,
                                        [](std::uint64_t n) -> Status {
                                          if (n == 1) return Error("the child exited");
                                          return {};
                                        }));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "the child exited");
}

}  // namespace
}  // namespace fennowl::health::probe_test
