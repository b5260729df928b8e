// The Fennowl program itself, run from a temporary bundle with a temporary
// HOME under the offscreen platform.
#include <QCoreApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "test_support.h"
#include "port_lock.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;

// The program's start-up takes longer than the in-process tests' waits.
bool waitFor(const std::function<bool()>& condition) { return testing::waitUntil(condition, 15000); }

bool AppInstanceServerSend(const fs::path& socket, const QByteArray& line) {
  QLocalSocket s;
  s.connectToServer(QString::fromStdString(socket.string()));
  if (!s.waitForConnected(5000)) return false;
  s.write(line + "\n");
  return s.waitForBytesWritten(5000);
}

// The pids of a process's children, as the kernel lists them.
std::string childrenOf(qint64 pid) {
  std::string out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(tasks, ec)) out += fennowl::test::read_file(t.path() / "children");
  return out;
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
    EXPECT_EQ(childrenOf(p->processId()), "") << "the test host starts no child";
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(10000));
    err += p->readAllStandardError();
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(err.contains("Fennowl: received SIGTERM, stopping managed servers")) << err.data();
  }
  // Two launches, two lines each.
  const auto lines = fennowl::test::lines_of(fennowl::test::read_file(home() / "Library/Logs/Fennowl/fennowl-app.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const char* event = i % 2 == 0 ? "\"event\":\"app_launch\"" : "\"event\":\"app_launch_xctest_skip_autostart\"";
    EXPECT_NE(lines[i].find(event), std::string::npos) << lines[i];
  }
  EXPECT_FALSE(fs::exists(appSupport() / "proxy.log"));
}

// The keys the app holds are closed to the user's other processes (the
// commands it runs included): a process without privileges reads neither
// its environment nor its memory.
TEST_F(AppProgram, TheAppIsUnreadableToOtherProcesses) {
  QByteArray err;
  QProcess* p = launch({{"XCTestSessionIdentifier", "1"}, {"OPENAI_API_KEY", "sk-marker-of-the-app"}});
  ASSERT_TRUE(stderrHas(p, err, "XCTest host detected")) << err.data();
  const std::string dir = "/proc/" + std::to_string(p->processId());
  EXPECT_EQ(fennowl::test::read_without_capabilities(dir + "/environ"), std::nullopt);
  EXPECT_EQ(fennowl::test::read_without_capabilities(dir + "/maps"), std::nullopt);
  EXPECT_TRUE(fennowl::test::read_without_capabilities(dir + "/cmdline").has_value());
  ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
  EXPECT_TRUE(p->waitForFinished(10000));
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
  EXPECT_FALSE(fs::exists(appSupport() / "app.sock")) << "the socket goes with the app";
}

// The entries under `dir` that others than the user may read or enter,
// except `ignored` (files a test made itself).
std::vector<std::string> openToOthers(const fs::path& dir, const std::vector<fs::path>& ignored = {}) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  auto check = [&](const fs::path& p) {
    if (std::find(ignored.begin(), ignored.end(), p) != ignored.end()) return;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) out.push_back(fmt::format("{} {:o}", p.string(), st.st_mode & 0777));
  };
  check(dir);
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    check(it->path());
  return out;
}

// Whether 127.0.0.1:port can be bound now.
bool portFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // TIME_WAIT is no listener
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

using testing::PortLock;

bool processGone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The whole road with stand-ins for llama-server and fennowl-proxy in the
// bundle: the model server starts, its port file appears, the proxy is
// launched against it, and quitting stops both before the app ends.
// How the app is asked to end.
enum class Ending { quit, sigterm };

class AppWithServers : public AppProgram, public ::testing::WithParamInterface<Ending> {};

TEST_P(AppWithServers, StartsTheModelServerAndTheProxyAndStopsThem) {
  // Its model server takes a port from 8787 on, its proxy 8800.
  PortLock servers(PortLock::modelServers);
  PortLock lock(PortLock::proxy);
  if (!portFree(8800)) GTEST_SKIP() << "port 8800 is in use on this machine";
  // A bundle of its own, with the two stand-ins.
  const fs::path bundle = home_.path() / "Servers/Fennowl.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources/Models");
  fs::copy_file(program(), bundle / "Contents/MacOS/Fennowl");
  fs::copy_file(root_->path() / "Fennowl.app/Contents/Resources/model-manifest.json",
                bundle / "Contents/Resources/model-manifest.json");
  fs::copy_file(FAKE_LLAMA_SERVER_PATH, bundle / "Contents/MacOS/llama-server");
  fs::copy_file(FAKE_LLAMA_SERVER_PATH, bundle / "Contents/MacOS/fennowl-proxy");
  fs::create_directories(appSupport() / "models");
  fennowl::test::write_file(appSupport() / "models/t.gguf", "GGUF");
  const fs::path llamaArgv = home_.path() / "llama-argv.txt";
  const fs::path proxyArgv = home_.path() / "proxy-argv.txt";
  // The proxy gets the .env pairs over the app's environment.
  fennowl::test::write_file(appSupport() / ".env", "FAKE_LLAMA_ARGV_FILE=" + proxyArgv.string() +
                                                       "\nFAKE_LLAMA_HEALTH_BODY={\"proxy\":\"ok\"}\n");

  auto p = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", QString::fromStdString(home().string()));
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("FAKE_LLAMA_ARGV_FILE", QString::fromStdString(llamaArgv.string()));
  p->setProcessEnvironment(env);
  p->start(QString::fromStdString((bundle / "Contents/MacOS/Fennowl").string()), {});
  ASSERT_TRUE(p->waitForStarted(10000));
  QProcess* app = p.get();
  processes_.push_back(std::move(p));
  QByteArray err;
  ASSERT_TRUE(stderrHas(app, err, "window shown: chatWindow")) << err.data();

  // The port file of the model server, with its pid.
  fs::path portFile;
  ASSERT_TRUE(waitFor([&] {
    for (int port = 8787; port <= 8796; ++port) {
      const fs::path f = appSupport() / ("server-" + std::to_string(port) + ".json");
      if (fs::exists(f)) {
        portFile = f;
        return true;
      }
    }
    return false;
  })) << err.data();
  const auto doc = nlohmann::json::parse(fennowl::test::read_file(portFile));
  const int serverPort = doc.at("port").get<int>();
  const std::int64_t serverPid = doc.at("pid").get<std::int64_t>();
  EXPECT_EQ(doc.at("app_pid").get<std::int64_t>(), app->processId());
  EXPECT_NE(fennowl::test::read_file(llamaArgv).find(std::to_string(serverPort)), std::string::npos);

  // The proxy, launched against that port.
  ASSERT_TRUE(waitFor([&] { return fs::exists(proxyArgv) && !fennowl::test::read_file(proxyArgv).empty(); }))
      << (err += app->readAllStandardError()).data();
  const auto proxyArgs = fennowl::test::lines_of(fennowl::test::read_file(proxyArgv));
  const auto at = std::find(proxyArgs.begin(), proxyArgs.end(), "--local-url");
  ASSERT_NE(at, proxyArgs.end());
  EXPECT_EQ(*(at + 1), "http://127.0.0.1:" + std::to_string(serverPort));
  EXPECT_NE(std::find(proxyArgs.begin(), proxyArgs.end(), "127.0.0.1:8800"), proxyArgs.end());
  ASSERT_TRUE(stderrHas(app, err, "proxy state -> running")) << err.data();

  // Everything the app wrote is the user's alone: its folders, the port and
  // lock files, the logs of the servers and of the app.
  const std::vector<fs::path> madeByTheTest = {appSupport() / ".env", appSupport() / "models",
                                               appSupport() / "models/t.gguf"};
  EXPECT_EQ(openToOthers(appSupport(), madeByTheTest), std::vector<std::string>{});
  EXPECT_EQ(openToOthers(home() / "Library/Logs/Fennowl"), std::vector<std::string>{});
  EXPECT_EQ(openToOthers(home() / "Library/Preferences"), std::vector<std::string>{});

  // Quit or SIGTERM: both get SIGTERM and the port file goes; the app ends
  // 2 s after a quit, at once after SIGTERM.
  std::vector<std::int64_t> children;
  {
    std::istringstream in(childrenOf(app->processId()));
    for (std::int64_t pid; in >> pid;) children.push_back(pid);
  }
  EXPECT_EQ(children.size(), 2u) << childrenOf(app->processId());
  EXPECT_NE(std::find(children.begin(), children.end(), serverPid), children.end());
  if (GetParam() == Ending::quit) {
    ASSERT_TRUE(AppInstanceServerSend(appSupport() / "app.sock", "quit"));
  } else {
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
  }
  ASSERT_TRUE(app->waitForFinished(15000));
  EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app->exitCode(), 0);
  for (std::int64_t pid : children) EXPECT_TRUE(waitFor([&] { return processGone(pid); })) << pid;
  EXPECT_FALSE(fs::exists(portFile));
  EXPECT_TRUE(waitFor([] { return portFree(8800); }));
  const fs::path serverLog = home() / "Library/Logs/Fennowl" / ("llama-server-" + std::to_string(serverPort) + ".log");
  EXPECT_NE(fennowl::test::read_file(serverLog).find("received SIGTERM"), std::string::npos);
  EXPECT_FALSE(fs::exists(appSupport() / "app.sock")) << "the socket goes with the app";
  EXPECT_EQ(openToOthers(appSupport(), madeByTheTest), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Endings, AppWithServers, ::testing::Values(Ending::quit, Ending::sigterm),
                         [](const auto& p) { return p.param == Ending::quit ? "Quit" : "Sigterm"; });

// The quit sweep signals only llama-servers this app launched: another
// program's llama-server listening on 8787 survives a quit with no managed
// server (the sweep's port then).
TEST_F(AppProgram, QuitSweepLeavesAForeignLlamaServerAlone) {
  PortLock lock(PortLock::modelServers);
  if (!portFree(8787)) GTEST_SKIP() << "port 8787 is in use on this machine";
  const fs::path foreign = home_.path() / "other/llama-server";
  fs::create_directories(foreign.parent_path());
  fs::copy_file(FAKE_LLAMA_SERVER_PATH, foreign);
  QProcess other;
  other.start(QString::fromStdString(foreign.string()), {"--port", "8787"});
  ASSERT_TRUE(other.waitForStarted(10000));
  ASSERT_TRUE(waitFor([] { return !portFree(8787); }));

  QByteArray err;
  QProcess* app = launch();
  ASSERT_TRUE(stderrHas(app, err, "window shown: setupWindow")) << err.data();
  ASSERT_TRUE(AppInstanceServerSend(appSupport() / "app.sock", "quit"));
  ASSERT_TRUE(app->waitForFinished(15000));
  EXPECT_EQ(app->exitCode(), 0);
  EXPECT_EQ(other.state(), QProcess::Running);
  other.terminate();
  other.waitForFinished(5000);
}

}  // namespace
}  // namespace fennowl::app
