// The Fennowl program itself, run from a temporary bundle with a temporary
// HOME under the offscreen platform.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

// One copy of the bundle's programs for all tests: a program finds its
// bundle from its resolved path, so it must be a copy, not a link.
class AppProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fennowl::test::TempDir;
    const fs::path bundle = root_->path() / "Fennowl.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources/Models");
    fs::copy_file(fs::path(FENNOWL_APP_BUNDLE) / "Contents/MacOS/Fennowl", bundle / "Contents/MacOS/Fennowl");
    fennowl::test::write_file(bundle / "Contents/Resources/model-manifest.json", R"({
      "version": 1, "default_model": "t",
      "models": [{"id": "t", "name": "Test Model", "filename": "t.gguf", "quant": "Q4_K_M",
                  "size_bytes": 5, "sha256": "TODO", "url": "TODO", "min_ram_gb": 1,
                  "app_support_subdir": "Fennowl/models"}]})");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override { fs::create_directories(home()); }
  void TearDown() override {
    for (auto& p : processes_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  fs::path home() const { return home_.path() / "home"; }
  static fs::path program() { return root_->path() / "Fennowl.app/Contents/MacOS/Fennowl"; }
  fs::path appSupport() const { return home() / "Library/Application Support/Fennowl"; }

  QProcess* launch(const std::map<QString, QString>& extraEnv = {}) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home().string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const auto& [k, v] : extraEnv) env.insert(k, v);
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QString::fromStdString(program().string()), {});
    EXPECT_TRUE(p->waitForStarted(10000));
    processes_.push_back(std::move(p));
    return processes_.back().get();
  }

  // Collects standard error as it comes.
  static bool stderrHas(QProcess* p, QByteArray& seen, const QByteArray& text) {
    return waitFor([&] {
      seen += p->readAllStandardError();
      return seen.contains(text);
    });
  }

  static fennowl::test::TempDir* root_;
  fennowl::test::TempDir home_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

fennowl::test::TempDir* AppProgram::root_ = nullptr;

TEST_F(AppProgram, TestHostSkipsWindowsAndServersAndEndsOnSigterm) {
  for (const char* name : {"XCTestConfigurationFilePath", "XCTestSessionIdentifier"}) {
    QByteArray err;
    QProcess* p = launch({{name, "/x"}});
    ASSERT_TRUE(stderrHas(p, err, "Fennowl: XCTest host detected; skipping UI and server auto-start")) << err.data();
    EXPECT_TRUE(fs::is_directory(appSupport() / "Models"));
    EXPECT_TRUE(fs::is_directory(home() / "Library/Logs/Fennowl"));
    EXPECT_FALSE(err.contains("window shown"));
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(10000));
    err += p->readAllStandardError();
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(err.contains("Fennowl: received SIGTERM, stopping managed servers")) << err.data();
  }
}

TEST_F(AppProgram, FirstWindowIsSetupWithoutModelAndChatWithAModelOnDiskOrAChosenOne) {
  {
    QByteArray err;
    QProcess* p = launch();
    EXPECT_TRUE(stderrHas(p, err, "Fennowl: window shown: setupWindow")) << err.data();
    ::kill(static_cast<pid_t>(p->processId()), SIGINT);  // Ctrl+C in the launching terminal
    ASSERT_TRUE(p->waitForFinished(10000));
    EXPECT_EQ(p->exitCode(), 0);
  }
  fs::create_directories(appSupport() / "models");
  fennowl::test::write_file(appSupport() / "models/t.gguf", "GGUF");
  {
    QByteArray err;
    QProcess* p = launch();
    EXPECT_TRUE(stderrHas(p, err, "Fennowl: window shown: chatWindow")) << err.data();
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(10000));
  }
  fs::remove(appSupport() / "models/t.gguf");
  fs::create_directories(home() / "Library/Preferences");
  fennowl::test::write_file(home() / "Library/Preferences/Fennowl.ini",
                            "[General]\nFennowl.selectedModelId=gone\n");
  QByteArray err;
  QProcess* p = launch();
  EXPECT_TRUE(stderrHas(p, err, "Fennowl: window shown: chatWindow")) << err.data();
  EXPECT_FALSE(err.contains("setupWindow"));
}

TEST_F(AppProgram, SecondLaunchHandsOverAndShowsTheChatWindowWhenNoneIsVisible) {
  QByteArray err;
  QProcess* first = launch({{"XCTestSessionIdentifier", "1"}});  // no window of its own
  ASSERT_TRUE(stderrHas(first, err, "XCTest host detected"));
  ASSERT_TRUE(waitFor([&] { return fs::exists(appSupport() / "app.sock"); }));
  QProcess* second = launch();
  ASSERT_TRUE(second->waitForFinished(10000));
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_FALSE(second->readAllStandardError().contains("window shown"));
  EXPECT_TRUE(stderrHas(first, err, "Fennowl: window shown: chatWindow")) << err.data();
}

TEST_F(AppProgram, QuitEndsAfterTheGraceAndAStaleSocketIsReplaced) {
  // A socket file left by a crashed copy does not stop a new one.
  fs::create_directories(appSupport());
  fennowl::test::write_file(appSupport() / "app.sock", "");
  QByteArray err;
  QProcess* p = launch();
  ASSERT_TRUE(stderrHas(p, err, "window shown: setupWindow")) << err.data();
  QLocalSocket s;
  s.connectToServer(QString::fromStdString((appSupport() / "app.sock").string()));
  ASSERT_TRUE(s.waitForConnected(5000));
  s.write("quit\n");
  s.waitForBytesWritten(5000);
  ASSERT_TRUE(p->waitForFinished(15000));
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0);
}

}  // namespace
}  // namespace fennowl::app
