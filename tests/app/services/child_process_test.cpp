#include "services/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QPointer>
#include <QProcess>
#include <fstream>
#include <string>

#include "base/env.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

// The SigBlk and SigIgn masks of a process, from /proc.
std::pair<unsigned long long, unsigned long long> signalMasks(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  unsigned long long blocked = 0, ignored = 0;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return {blocked, ignored};
}

constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// The app blocks SIGTERM for its own handler and may ignore SIGINT: without
// the reset a child would inherit both and never end on the app's SIGTERM.
TEST(ChildProcess, AChildsEnvironmentHoldsNoSecret) {
  // Keys as the app may hold them; what a child starts from keeps the rest.
  const std::string marker = "MARKER-CHILD-ENV-51c2";
  env::set_overlay("OPENAI_API_KEY", marker);
  env::set_overlay("FENNOWL_TEST_DATABASE", "postgres://u:" + marker + "@db/x");
  env::set_overlay("FENNOWL_TEST_AUTH", "  Bearer " + marker);
  env::set_overlay("FENNOWL_TEST_PLAIN", "kept");
  const QProcessEnvironment child = childProcessEnvironment();
  env::clear_overlay_for_testing();
  for (const QString& entry : child.toStringList())
    EXPECT_FALSE(entry.contains(QString::fromStdString(marker))) << entry.toStdString();
  EXPECT_EQ(child.value(QStringLiteral("FENNOWL_TEST_PLAIN")), QStringLiteral("kept"));
}

TEST(ChildProcess, StartsWithTermAndIntAtTheirDefaultsAndEndsOnSigterm) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {}, oldInt {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);

  for (bool prepared : {false, true}) {
    QProcess p;
    if (prepared) prepareChild(p);
    p.start("/bin/sleep", {"30"});
    ASSERT_TRUE(p.waitForStarted());
    // exec has happened once /proc shows the new program.
    ASSERT_TRUE(testing::waitUntil([&] {
      std::ifstream comm("/proc/" + std::to_string(p.processId()) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name == "sleep";
    }));
    const auto [blocked, ignored] = signalMasks(p.processId());
    if (prepared) {
      EXPECT_EQ(blocked & bit(SIGTERM), 0u);
      EXPECT_EQ(ignored & bit(SIGINT), 0u);
      p.terminate();
      ASSERT_TRUE(p.waitForFinished(20000));
      EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
      EXPECT_EQ(terminationStatus(p), SIGTERM);
    } else {
      EXPECT_NE(blocked & bit(SIGTERM), 0u);  // what the reset is for
      EXPECT_NE(ignored & bit(SIGINT), 0u);
      p.kill();
      p.waitForFinished();
    }
  }
  sigaction(SIGINT, &oldInt, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(ChildProcess, TerminateAndReleaseKillsAChildThatIgnoresSigterm) {
  auto* p = new QProcess();
  prepareChild(*p);
  p->start("/bin/sh", {"-c", "trap '' TERM; while :; do sleep 0.05; done"});
  ASSERT_TRUE(p->waitForStarted());
  const qint64 pid = p->processId();
  testing::runEventsFor(200);  // let the shell install its trap
  bool killed = false;
  QPointer<QProcess> weak(p);
  terminateAndRelease(p, 300, [&] { killed = true; });
  ASSERT_TRUE(testing::waitUntil([&] { return weak.isNull(); }));
  EXPECT_TRUE(killed);
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

}  // namespace
}  // namespace fennowl::app
