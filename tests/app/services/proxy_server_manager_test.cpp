/*
 * Runs ProxyServerManager against real child processes and checks what it launches, which states
 * it reports, and when the processes and the port are gone. Most supervision tests build options,
 * make a manager wired to the shared recorder, call start() or ensureRunning(), and then wait for
 * a state, since the outcome of a launch or health check arrives later. The child is a fake server
 * steered by environment variables, which leaves its arguments and environment in files under a
 * temporary home; one test runs the real proxy. Two plain tests check the argument list and the
 * environment without starting a process.
 */
#include "services/proxy_server_manager.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_environment.h"
#include "test_support.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

// Keeps the reported states in order. Tests clear the list before an action, so front() is the
// first change that action caused and back() the latest one.
struct ProxyStates : ProxySupervisorDelegate {
  std::vector<ServerState> states;
  void proxyStateDidChange(const ProxyServerState& s) override { states.push_back(s); }
  bool reached(ServerState::Kind kind) const {
    for (const auto& s : states)
      if (s.kind == kind) return true;
    return false;
  }
};

std::vector<std::string> lines(const fs::path& p) { return test::lines_of(test::read_file(p)); }

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A child that has ended
// but has not been reaped still counts as alive, so a false result also means that somebody waited
// for it.
bool processAlive(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The fake llama-server answering as a proxy on `port` (it takes --bind).
std::unique_ptr<QProcess> runFakeProxy(std::uint16_t port, const std::string& healthBody) {
  auto p = std::make_unique<QProcess>();
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("FAKE_LLAMA_HEALTH_BODY", QString::fromStdString(healthBody));
  p->setProcessEnvironment(env);
  p->start(FAKE_LLAMA_SERVER_PATH, {"--bind", "127.0.0.1:" + QString::number(port)});
  p->waitForStarted();
  // A started process has not necessarily bound its socket yet. Waiting until the port is taken
  // lets the manager made next meet an occupied port instead of launching its own proxy.
  waitUntil([&] { return !ProxyServerManager::isPortAvailable(port); });
  return p;
}

// Each test gets a fresh home, port and recorder, because gtest builds a new fixture per test. The
// managers hold a pointer to rec and a lambda over the fixture, so they must go before it does; as
// locals of the test bodies they do.
class ProxySupervision : public ::testing::Test {
 protected:
  ProxyOptions options(QProcessEnvironment extra = {}) {
    ProxyOptions o;
    o.port = port;
    o.binaryPath = FAKE_LLAMA_SERVER_PATH;
    o.home = home.path().string();
    // Reads envPairs when the manager calls it, not when the options are built, so a test may
    // still change the pairs after calling options().
    o.loadEnv = [this] { return envPairs; };
    QProcessEnvironment env = test::childEnvironment();
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("FAKE_LLAMA_ARGV_FILE", QString::fromStdString((home / "argv").string()));
    env.insert("FAKE_LLAMA_ENV_FILE", QString::fromStdString((home / "env").string()));
    // Inserted last so that a test's own values win over the defaults set above.
    env.insert(extra);
    o.baseEnvironment = env;
    // The long start limit keeps a slow machine from failing tests that expect a healthy proxy,
    // while the short kill delay keeps the tests with a proxy deaf to SIGTERM quick. Tests about
    // either limit set their own value.
    o.startTimeoutMs = 20000;
    o.killAfterMs = 500;
    return o;
  }
  std::unique_ptr<ProxyServerManager> make(ProxyOptions o) {
    auto m = std::make_unique<ProxyServerManager>(std::move(o));
    m->setDelegate(&rec);
    return m;
  }
  fs::path logPath() const { return home.path() / "Library/Application Support/Fennowl/proxy.log"; }

  test::TempDir home;
  std::uint16_t port = test::free_port();
  EnvPairs envPairs;
  ProxyStates rec;
  // 8787 is the port of the local model server that the proxy is pointed at through --local-url.
  // It is unrelated to the fixture's port, which the proxy itself binds.
  ProxyLaunch launch{8787, "Qwen3 8B Q4_K_M", std::nullopt, std::nullopt, std::nullopt};
};

TEST(ProxyArguments, OrderAndRemoteOptions) {
  struct Case {
    ProxyLaunch launch;
    std::vector<QString> tail;
  };
  const QStringList head = {"--local-url", "http://127.0.0.1:8788", "--local-model", "M",
                            "--classifier-mode", "v2", "--bind", "127.0.0.1:8800"};
  // The remote options need both a URL and a model. With both, the provider is added if given; a
  // URL with a provider but no model, or a model with a provider but no URL, leaves just the head,
  // so a half-filled remote never reaches the command line.
  const std::vector<Case> cases = {
      {{8788, "M", {}, {}, {}}, {}},
      {{8788, "M", "https://api.example.com", "big", {}},
       {"--remote-url", "https://api.example.com", "--remote-model", "big"}},
      {{8788, "M", "https://api.example.com", "big", "anthropic"},
       {"--remote-url", "https://api.example.com", "--remote-model", "big", "--remote-provider", "anthropic"}},
      {{8788, "M", "https://api.example.com", {}, "anthropic"}, {}},
      {{8788, "M", {}, "big", "openai"}, {}},
  };
  for (const auto& c : cases) {
    QStringList expected = head;
    for (const auto& t : c.tail) expected << t;
    EXPECT_EQ(ProxyServerManager::arguments(c.launch, 8800), expected);
  }
}

TEST(ProxyEnvironment, LastPairWinsAndLogFilterDefaultsToInfo) {
  QProcessEnvironment base;
  base.insert("FOO", "app");
  base.insert("KEEP", "k");
  // Pairs are laid over the base in order: FOO starts as "app", becomes "1", then ends as "2".
  // KEEP is in no pair and survives from the base, and the log filter falls back to "info" since
  // neither source sets it.
  auto env = ProxyServerManager::environment(base, {{"FOO", "1"}, {"BAR", "x"}, {"FOO", "2"}});
  EXPECT_EQ(env.value("FOO"), "2");
  EXPECT_EQ(env.value("BAR"), "x");
  EXPECT_EQ(env.value("KEEP"), "k");
  EXPECT_EQ(env.value("FENNOWL_PROXY_LOG"), "info");
  // A filter from the app's environment or from the file is passed unchanged.
  base.insert("FENNOWL_PROXY_LOG", "warn");
  EXPECT_EQ(ProxyServerManager::environment(base, {}).value("FENNOWL_PROXY_LOG"), "warn");
  EXPECT_EQ(ProxyServerManager::environment(base, {{"FENNOWL_PROXY_LOG", "debug"}}).value("FENNOWL_PROXY_LOG"),
            "debug");
}

TEST_F(ProxySupervision, LaunchesWithArgumentsEnvAndAppendsToTheLog) {
  fs::create_directories(logPath().parent_path());
  test::write_file(logPath(), "earlier run\n");
  envPairs = {{"ANTHROPIC_API_KEY", "first"}, {"OTHER", "o"}, {"ANTHROPIC_API_KEY", "last"}};
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_STDOUT", "proxy says hello");
  // The first two health answers are 503, so the manager has to keep asking until the 200 before
  // it may report running.
  extra.insert("FAKE_LLAMA_HEALTH", "seq:503,503,200");
  auto m = make(options(extra));
  m->ensureRunning(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  ASSERT_GE(rec.states.size(), 2u);
  EXPECT_EQ(rec.states.front(), ServerState::starting());
  EXPECT_EQ(rec.states.back(), ServerState::running());
  ASSERT_TRUE(m->pid());

  std::vector<std::string> expectedArgs;
  for (const auto& a : ProxyServerManager::arguments(launch, port)) expectedArgs.push_back(a.toStdString());
  EXPECT_EQ(lines(home / "argv"), expectedArgs);
  const auto env = lines(home / "env");
  auto has = [&](const std::string& line) { return std::find(env.begin(), env.end(), line) != env.end(); };
  EXPECT_TRUE(has("ANTHROPIC_API_KEY=last"));
  EXPECT_FALSE(has("ANTHROPIC_API_KEY=first"));
  EXPECT_TRUE(has("OTHER=o"));
  EXPECT_TRUE(has("FENNOWL_PROXY_LOG=info"));

  // Both output streams land after the earlier content.
  ASSERT_TRUE(waitUntil([&] { return lines(logPath()).size() >= 3; }));
  // The fake writes its text once to each stream, hence the same line twice. The older line still
  // standing first shows that the log was not truncated.
  EXPECT_EQ(lines(logPath()), (std::vector<std::string>{"earlier run", "proxy says hello", "proxy says hello"}));

  // Copied before stop(), because notRunning is reported within that call while the process itself
  // may take longer to end.
  const qint64 pid = *m->pid();
  m->stop();
  EXPECT_EQ(rec.states.back(), ServerState::notRunning());
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }));
}

TEST_F(ProxySupervision, AdoptsOnlyAProxyThatSaysSo) {
  // The status here is "degraded" and the proxy is still adopted, while the stranger below says
  // "ok" and is refused. What decides is the "proxy" field, not the overall health.
  auto ours = runFakeProxy(port, R"({"status":"degraded","proxy":"ok"})");
  {
    auto m = make(options());
    m->start(launch);
    ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
    EXPECT_TRUE(m->isAdopted());
    EXPECT_FALSE(m->pid());
    EXPECT_FALSE(fs::exists(home / "argv"));  // nothing launched
    // A model switch leaves an adopted proxy alone; stop never signals it.
    const auto before = rec.states.size();
    // Another local port and model would restart a proxy the manager launched itself. The 300 ms
    // of events give such a restart time to show up in the recorded states.
    m->ensureRunning({8788, "Other", {}, {}, {}});
    testing::runEventsFor(300);
    EXPECT_TRUE(m->state().isRunning());
    EXPECT_EQ(rec.states.size(), before);
    m->stop();
  }
  // By now the manager has been both stopped and destroyed, so the check below covers either one
  // signalling a process it did not launch.
  testing::runEventsFor(200);
  EXPECT_EQ(ours->state(), QProcess::Running);
  // The port has to be free again before the stranger can bind it.
  ours->kill();
  ours->waitForFinished();

  auto stranger = runFakeProxy(port, R"({"status":"ok"})");
  rec.states.clear();
  auto m = make(options());
  m->start(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  EXPECT_EQ(rec.states.front(), ServerState::starting());
  EXPECT_EQ(m->state(), ServerState::failed("Port " + std::to_string(port) + " is already in use (health check failed)"));
  stranger->kill();
  stranger->waitForFinished();
}

TEST_F(ProxySupervision, PortHeldByAProgramThatDoesNotAnswer) {
  // A listener that never accepts: the request times out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog without an accept(), so the manager
  // connects and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto o = options();
  o.requestTimeoutMs = 300;
  auto m = make(o);
  m->start(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  const std::string prefix = "Port " + std::to_string(port) + " is already in use (";
  EXPECT_EQ(m->state().message.rfind(prefix, 0), 0u) << m->state().message;
  // The reason in the brackets must differ from the one for a program that answers wrongly. Its
  // exact wording is left open; only the prefix is fixed.
  EXPECT_NE(m->state().message, prefix + "health check failed)");
  ::close(fd);
}

TEST_F(ProxySupervision, FailureMessages) {
  {
    QProcessEnvironment extra;
    extra.insert("FAKE_LLAMA_EXIT", "3");
    auto m = make(options(extra));
    m->start(launch);
    ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
    EXPECT_EQ(m->state(), ServerState::failed("proxy exited with code 3"));
  }
  {
    QProcessEnvironment extra;
    extra.insert("FAKE_LLAMA_HEALTH", "never");
    auto o = options(extra);
    o.startTimeoutMs = 1000;
    rec.states.clear();
    auto m = make(o);
    m->start(launch);
    ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
    // The exact list matters: a timed-out start passes through notRunning before the failure, so
    // failed is the last word and is not overwritten by the stop. The 1000 ms limit appears in the
    // message as 1s.
    EXPECT_EQ(rec.states, (std::vector<ServerState>{ServerState::starting(), ServerState::notRunning(),
                                                    ServerState::failed("Proxy health check timed out after 1s")}));
  }
  {
    auto o = options();
    o.binaryPath = (home / "missing-proxy").string();
    auto m = make(o);
    m->start(launch);
    // Checked without waiting: a missing binary is reported before start() returns.
    EXPECT_EQ(m->state(), ServerState::failed("fennowl-proxy not found in app bundle"));
  }
  {
    // Without a binary path the bundle's MacOS folder is looked at.
    auto o = options();
    o.binaryPath.reset();
    o.bundle = Bundle(home.path() / "Fennowl.app");
    auto m = make(o);
    m->start(launch);
    EXPECT_EQ(m->state(), ServerState::failed("fennowl-proxy not found in app bundle"));
  }
}

TEST_F(ProxySupervision, RestartsWhenThePrimaryMovesAndOnLostHealth) {
  auto m = make(options());
  m->ensureRunning(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  const qint64 first = *m->pid();
  // Same primary: a health check, no restart.
  m->ensureRunning(launch);
  testing::runEventsFor(300);
  EXPECT_EQ(m->pid(), first);

  rec.states.clear();
  const ProxyLaunch moved{8788, "Qwen3 14B Q4_K_M", {}, {}, {}};
  m->ensureRunning(moved);
  // Running alone could still describe the old proxy, so the pid must have changed as well.
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning() && m->pid() && *m->pid() != first; }));
  EXPECT_EQ(rec.states.front(), ServerState::notRunning());
  EXPECT_FALSE(processAlive(first));
  const auto argv = lines(home / "argv");
  ASSERT_GE(argv.size(), 4u);
  // The file lists arguments without the program name: index 0 is --local-url and 1 its value, 2
  // is --local-model and 3 its value.
  EXPECT_EQ(argv[1], "http://127.0.0.1:8788");
  EXPECT_EQ(argv[3], "Qwen3 14B Q4_K_M");

  // The proxy is killed behind our back: its exit is reported.
  const qint64 second = *m->pid();
  ::kill(static_cast<pid_t>(second), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  // SIGKILL is signal 9, and for a child ended by a signal that number stands in for the exit
  // code.
  EXPECT_EQ(m->state(), ServerState::failed("proxy exited with code 9"));
  m->ensureRunning(moved);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  m->stop();
}

TEST_F(ProxySupervision, LostHealthRestartsWithTheArgumentsOfThatCheck) {
  QProcessEnvironment extra;
  // The first check gets 200 and the proxy counts as running; the check made by the second
  // ensureRunning() gets 503 and causes the restart. The new process begins the sequence again at
  // 200, so it comes up healthy.
  extra.insert("FAKE_LLAMA_HEALTH", "seq:200,503");
  auto m = make(options(extra));
  m->ensureRunning(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  const qint64 first = *m->pid();
  rec.states.clear();
  m->ensureRunning(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning() && m->pid() && *m->pid() != first; }));
  EXPECT_EQ(rec.states.front(), ServerState::notRunning());
  EXPECT_EQ(rec.states.back(), ServerState::running());
  m->stop();
}

TEST_F(ProxySupervision, StopKillsAProxyThatIgnoresSigterm) {
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_TERM", "ignore");
  auto m = make(options(extra));
  m->start(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  const qint64 pid = *m->pid();
  m->stop();
  // The state changes at once, though the child ignores SIGTERM and lives on until SIGKILL follows
  // after killAfterMs, here 500 ms. That is why the process and the port are polled afterwards.
  EXPECT_EQ(m->state(), ServerState::notRunning());
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }));
  EXPECT_TRUE(waitUntil([&] { return ProxyServerManager::isPortAvailable(port); }));
}

// Gone without running the event loop again: only the supervisor's own end
// can have ended the child.
bool goneWithin(qint64 pid, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (processAlive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The app quits: the event loop stops and the supervisor goes, with a proxy
// that ignores SIGTERM running, or being stopped, or just launched. The
// proxy never outlives it.
TEST_F(ProxySupervision, ItsEndEndsAProxyThatIgnoresSigterm) {
  for (const char* when : {"running", "stopping", "starting"}) {
    SCOPED_TRACE(when);
    QProcessEnvironment extra;
    extra.insert("FAKE_LLAMA_TERM", "ignore");
    auto m = make(options(extra));
    m->start(launch);
    if (std::string_view(when) == "starting") {
      // The pid is already known when start() returns, so this case destroys the manager before
      // any health check has succeeded.
      ASSERT_TRUE(m->pid());
    } else {
      ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
    }
    const qint64 pid = *m->pid();
    // Its SIGTERM trap is set once it answers; for "starting" at once.
    if (std::string_view(when) == "stopping") m->stop();
    // No events are processed from here on, so a kill left to a timer would never happen; the
    // destructor has to see the child ended itself. The next round uses the same port, which must
    // therefore be free again.
    m.reset();
    EXPECT_TRUE(goneWithin(pid, 5000));
    EXPECT_TRUE(ProxyServerManager::isPortAvailable(port));
  }
}

TEST_F(ProxySupervision, StopDropsAStartWaitingForTheOldProxyToEnd) {
  // The old proxy takes its time to end (SIGKILL after 500 ms): a restart
  // waits for it, and a stop meanwhile (the app quitting) cancels the wait.
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_TERM", "ignore");
  auto m = make(options(extra));
  m->start(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  const qint64 old = *m->pid();
  m->stop();
  m->start(launch);  // waits for the port
  EXPECT_EQ(m->state(), ServerState::notRunning());
  m->stop();
  ASSERT_TRUE(waitUntil([&] { return !processAlive(old); }));
  // A second is well beyond the 500 ms kill delay, so a start that had survived the stop would
  // have launched by now and shown a state or a pid.
  testing::runEventsFor(1000);
  EXPECT_EQ(m->state(), ServerState::notRunning());
  EXPECT_FALSE(m->pid());
  EXPECT_TRUE(ProxyServerManager::isPortAvailable(port));

  // Without the stop the waiting start goes ahead once the port is free.
  m->start(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  const qint64 second = *m->pid();
  m->stop();
  m->start(launch);
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning() && m->pid() && *m->pid() != second; }));
  EXPECT_FALSE(processAlive(second));
  m->stop();
}

TEST_F(ProxySupervision, RealProxyAcceptsArgumentsTurnsHealthyAndEndsOnSigterm) {
  auto o = options();
  o.binaryPath = FENNOWL_PROXY_PATH;
  // With SIGKILL put off for a minute, a proxy that ends soon after stop() did so because of
  // SIGTERM.
  o.killAfterMs = 60000;
  auto m = make(o);
  // The test starts no model server on this local port, so the proxy has to turn healthy without
  // one behind it.
  m->start({test::free_port(), "local-model", {}, {}, {}});
  // Waiting for either outcome lets a failed start end the wait at once, and the next check then
  // prints its message and the log.
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning() || m->state().isFailed(); }))
      << test::read_file(logPath());
  ASSERT_TRUE(m->state().isRunning()) << m->state().message << "\n" << test::read_file(logPath());
  EXPECT_FALSE(m->isAdopted());
  const qint64 pid = *m->pid();
  // The filter "info" was in force: the start-up is logged.
  EXPECT_NE(test::read_file(logPath()).find("INFO"), std::string::npos) << test::read_file(logPath());
  m->stop();
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }));
}

}  // namespace
}  // namespace fennowl::app
