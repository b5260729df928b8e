// The shared fakes behave as the services they stand for.
#include <gtest/gtest.h>

#include "fake_services.h"

namespace fennowl::app::fakes {
namespace {

using Ev = RecordingServerDelegate::Event;

TEST(FakeModelServerSupervisor, PrimaryChangeArrivesPerModelFirst) {
  FakeModelServerSupervisor sup;
  RecordingServerDelegate d;
  sup.setDelegate(&d);
  sup.pushPrimary({"m1", "Model One", 8787, ServerState::starting()});
  sup.pushInstanceState("m2", ServerState::running());  // not the primary
  sup.pushInstanceState("m1", ServerState::failed("boom"));
  const std::vector<Ev> want = {{"m1", ServerState::starting()},     {"", ServerState::starting()},
                                {"m2", ServerState::running()},      {"m1", ServerState::failed("boom")},
                                {"", ServerState::failed("boom")}};
  EXPECT_EQ(d.events, want);
  EXPECT_EQ(sup.state(), ServerState::failed("boom"));
  EXPECT_NE(sup.state(), ServerState::failed("other"));
  ASSERT_TRUE(sup.primaryInstance());
  EXPECT_EQ(sup.primaryInstance()->port, 8787);
  EXPECT_EQ(sup.runningModelNames(), std::vector<std::string>{"m2"});
}

TEST(FakeModelServerSupervisor, RecordsCallsAndStopAllForgetsEverything) {
  FakeModelServerSupervisor sup;
  RecordingServerDelegate d;
  sup.setDelegate(&d);
  sup.setInstances({{"a", "A", 8787, ServerState::running()}, {"b", "B", 8788, ServerState::starting()}});
  sup.setPrimaryModelId("a");
  sup.setState(ServerState::running());
  EXPECT_TRUE(d.events.empty());
  EXPECT_EQ(sup.runningInstances().size(), 1u);
  EXPECT_TRUE(sup.instance("b"));
  int hooked = 0;
  sup.onStart = [&](const std::optional<std::string>&) { ++hooked; };
  sup.start();
  sup.start("/opt/llama-server");
  EXPECT_EQ(sup.startCalls(), (std::vector<std::optional<std::string>>{std::nullopt, "/opt/llama-server"}));
  EXPECT_EQ(hooked, 2);
  sup.stopAll();
  EXPECT_EQ(sup.stopAllCalls(), 1);
  EXPECT_FALSE(sup.primaryInstance());
  EXPECT_TRUE(sup.runningInstances().empty());
  EXPECT_EQ(d.events, (std::vector<Ev>{{"", ServerState::notRunning()}}));
}

TEST(FakeProxySupervisor, PushReportsSetDoesNot) {
  FakeProxySupervisor p;
  RecordingProxyDelegate d;
  p.setDelegate(&d);
  p.setState(ServerState::starting());
  p.pushState(ServerState::running());
  EXPECT_EQ(d.states, std::vector<ServerState>{ServerState::running()});
  EXPECT_TRUE(p.state().isRunning());
}

TEST(FakeModelDownloader, DrivenByTheTestEndsOnce) {
  FakeModelDownloaderFactory f;
  auto make = f.factory();
  RecordingDownloadDelegate d;
  auto dl = make(makeModel("small"));
  dl->setDelegate(&d);
  dl->startDownload();
  auto* fake = f.last("small");
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->startCalls(), 1);
  fake->progress(10, 100);
  fake->beginVerification();
  EXPECT_TRUE(fake->finish());
  EXPECT_FALSE(fake->fail("late"));
  ASSERT_EQ(d.events.size(), 3u);
  EXPECT_EQ(d.events[0].total, 100);
  EXPECT_EQ(d.events[2].kind, RecordingDownloadDelegate::Event::Kind::finish);
  dl.reset();
  EXPECT_TRUE(fake->released());
  fake->progress(1, 1);  // the delegate is detached: nothing reaches it
  EXPECT_EQ(d.events.size(), 3u);
}

TEST(FakeModelDownloader, FailOnStartReportsFromInsideStart) {
  FakeModelDownloaderFactory f;
  f.failOnStart = "This model is not available for download yet.";
  RecordingDownloadDelegate d;
  auto dl = f.factory()(makeModel("x"));
  dl->setDelegate(&d);
  dl->startDownload();
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].error, "This model is not available for download yet.");
}

}  // namespace
}  // namespace fennowl::app::fakes
