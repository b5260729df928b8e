#include "services/llama_server_manager.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QThreadPool>

#include "child_environment.h"
#include "core/model_selection.h"
#include "core/user_defaults.h"
#include "test_support.h"
#include "port_lock.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

// Records every change as text, in order: "server:<state>" and
// "instance:<id>:<state>"; a failed state carries its message.
struct Events : LlamaServerManagerDelegate {
  // Both callbacks append here, so the order between a model's report and the overall one can be
  // checked as well.
  std::vector<std::string> events;
  // Runs after the report has been recorded and still inside the manager's call, so a test can
  // look at outside state, such as files, at that very moment.
  std::function<void(const LlamaServerState&)> onServer;
  // Only a failed state shows its message. A back-off, which is a starting state with text,
  // therefore reads as plain "starting" here; tests that care about that text compare the state
  // itself.
  static std::string text(const LlamaServerState& s) {
    switch (s.kind) {
      case ServerState::Kind::notRunning: return "notRunning";
      case ServerState::Kind::starting: return "starting";
      case ServerState::Kind::running: return "running";
      case ServerState::Kind::failed: return "failed(" + s.message + ")";
    }
    // Reached only by a kind that has no case above.
    return "";
  }
  void serverStateDidChange(const LlamaServerState& s) override {
    events.push_back("server:" + text(s));
    if (onServer) onServer(s);
  }
  void instanceStateDidChange(const std::string& id, const LlamaServerState& s) override {
    events.push_back("instance:" + id + ":" + text(s));
  }
  // Compares whole entries, so a failed state is found only when its complete message is given.
  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};


// Keeps what the steps work on: two models in the manifest, their files in a temporary directory,
// the selected id, the port and the start memory. The steps hold a pointer to the fixture, so a
// manager made here has to go before the fixture does; the tests keep it in a local variable for
// that.
class LlamaSupervision : public ::testing::Test {
 protected:
  LlamaSupervision() {
    auto parsed = ModelManifest::parse(R"({"version":1,"default_model":"small","models":[
      {"id":"small","name":"Small","filename":"small.gguf","quant":"Q4_K_M","size_bytes":1,
       "sha256":"TODO","url":"TODO","min_ram_gb":8,"app_support_subdir":"Fennowl/models"},
      {"id":"big","name":"Big","filename":"big.gguf","quant":"Q8_0","size_bytes":1,
       "sha256":"TODO","url":"TODO","min_ram_gb":8,"app_support_subdir":"Fennowl/models"}]})");
    // The manifest text above has to stay valid when it is edited, since the parsed result is used
    // directly.
    manifest = *parsed;
    // The content is four bytes long. Tests that prepare a remembered failure by hand give it the
    // size 4, so that it belongs to this very file; writing "a whole model" (13 bytes) later makes
    // it a different file.
    test::write_file(home / "small.gguf", "gguf");
    test::write_file(home / "big.gguf", "gguf");
    test::write_file(home / "crasher", "#!/bin/sh\nexit 7\n");
    ::chmod((home / "crasher").c_str(), 0755);
  }

  // Builds options whose steps read the fixture's members when they are called, not when they are
  // made. A test can change `selected` or `port` between two starts of the same manager and the
  // next start sees it.
  LlamaServerManager::Options options(QProcessEnvironment extra = {}) {
    LlamaServerManager::Options o;
    auto& s = o.steps;
    s.cleanupOnStartup = [this](const std::function<bool()>& superseded) {
      // Counted before the hook runs, so the hook can tell from the counter which sweep it is in.
      ++sweeps;
      if (sweep) sweep(superseded);
    };
    // Finds no bundled program, so a start without a path ends with "llama-server not found".
    s.findLlamaServer = [] { return std::optional<std::string>(); };
    s.loadManifest = [this] { return manifest; };
    s.selectModel = [this](const ModelManifest& m) -> std::optional<ModelDefinition> {
      // An id the manifest does not have gives a null pointer and so no model; a test selects
      // "none" to get there.
      if (auto* d = m.model(selected)) return *d;
      return std::nullopt;
    };
    s.findModelFile = [this](const ModelDefinition& d) -> std::optional<std::string> {
      if (fs::exists(home / d.filename)) return (home / d.filename).string();
      return std::nullopt;
    };
    // Ignores the port it is asked to begin from. Every start gets the fixture's port, so a
    // restart lands on the same one, and an empty `port` plays the case of no free port.
    s.allocatePort = [this](std::uint16_t) { return port; };
    s.writePortFile = [this](std::uint16_t p, std::optional<std::int64_t> pid) {
      // The file holds just the process id as text. Tests read it back to signal the server or to
      // see whether it still lives.
      if (pid) test::write_file(portFile(p), std::to_string(*pid));
    };
    // Removing a file that does not exist is no error, so a stop without a port file passes here
    // too.
    s.deletePortFile = [this](std::uint16_t p) { fs::remove(portFile(p)); };
    // All servers of a test log to the same server.log, whatever their port or model.
    s.buildArguments = [this](const ModelDefinition&, const std::string& path, std::uint16_t p, std::int64_t) {
      return QStringList{"--model", QString::fromStdString(path), "--port", QString::number(p), "--log-file",
                         QString::fromStdString((home / "server.log").string())};
    };
    s.machineRAMGB = [] { return std::int64_t{16}; };
    // The memory lives in the fixture and outlasts a manager, so a second manager made in the same
    // test plays the next launch of the app.
    s.recallStarts = [this] { return memory; };
    s.rememberStarts = [this](const ModelStartMemory& m) { memory = m; };
    o.timings.healthPollMs = 50;
    o.timings.killAfterMs = 300;
    // The waits before the first, second and third restart. Together they are 600 ms, which keeps
    // a test that goes through all of them short.
    o.timings.restartBackoffMs = {100, 200, 300};
    QProcessEnvironment env = test::childEnvironment();
    env.insert("PATH", qEnvironmentVariable("PATH"));
    // Inserted last, so a test's variables win over those of the same name set before.
    env.insert(extra);
    o.environment = env;
    return o;
  }
  // All managers of a test report to the same list, so a test that makes a second one clears the
  // list first when it wants only the new reports.
  std::unique_ptr<LlamaServerManager> make(LlamaServerManager::Options o) {
    auto m = std::make_unique<LlamaServerManager>(std::move(o));
    m->setDelegate(&events);
    return m;
  }
  fs::path portFile(std::uint16_t p) const { return home.path() / ("server-" + std::to_string(p) + ".json"); }
  std::string fake() const { return FAKE_LLAMA_SERVER_PATH; }
  std::string crasher() const { return (home / "crasher").string(); }
  // A program that serves like llama-server the first time it runs and
  // exits with status 7 at once every time after.
  std::string servesOnceThenCrashes() {
    // A fresh number per call gives each script its own marker file. A second script in the same
    // test therefore serves once again instead of crashing at once.
    const std::string n = std::to_string(++scripts);
    const fs::path script = home / ("once-" + n);
    // The marker file is created before the server takes over. `exec` keeps the process id, so the
    // id in the port file is that of the server itself and a signal sent to it reaches the server
    // and not a shell around it.
    test::write_file(script, "#!/bin/sh\nif [ ! -e '" + (home / ("ran-" + n)).string() + "' ]; then : > '" +
                                 (home / ("ran-" + n)).string() + "'; exec '" + fake() + "' \"$@\"; fi\nexit 7\n");
    ::chmod(script.c_str(), 0755);
    return script.string();
  }
  // Kills the running primary the way a crash would.
  void crashThePrimary(std::uint16_t p) {
    ::kill(static_cast<pid_t>(std::stoll(test::read_file(portFile(p)))), SIGKILL);
  }

  test::TempDir home;
  ModelManifest manifest;
  // The id of the user's chosen model, read anew at each start.
  std::string selected = "small";
  // What the app keeps from one launch to the next.
  ModelStartMemory memory;
  // Empty means that no port can be had.
  std::optional<std::uint16_t> port = test::free_port();
  // One sweep belongs to each attempt to start, restarts included, so this counts the attempts
  // that got as far as the sweep. It is raised on a worker thread and read on the test's.
  std::atomic<int> sweeps{0};
  int scripts = 0;
  // Runs inside each sweep, on its worker thread.
  std::function<void(const std::function<bool()>& superseded)> sweep;
  Events events;
};

// Lets a sweep that still waits go when a test ends (a failed assertion),
// before what it uses goes away.
struct LetGo {
  // Refers to a flag of the test. Declare this object after the flag and after whatever else the
  // sweep uses: locals go in reverse order, so its destructor then runs while they still exist.
  std::atomic<bool>& release;
  ~LetGo() {
    // Has to come before the wait: a sweep that polls the flag would otherwise never end, and the
    // wait with it.
    release = true;
    QThreadPool::globalInstance()->waitForDone();
  }
};

// The normal way up and down: two refused health checks do not count as a failure, and the first
// 200 makes the server running.
TEST_F(LlamaSupervision, DelegateOrderOfAStartWithTwo503sThenA200) {
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_HEALTH", "seq:503,503,200");
  auto m = make(options(extra));
  bool portFileBeforeRunning = false;
  // Looks for the port file from inside the report. A check after the wait could not tell whether
  // the file was there before the state changed or was written afterwards.
  events.onServer = [&](const LlamaServerState& s) {
    if (s.isRunning()) portFileBeforeRunning = fs::exists(portFile(*port));
  };
  m->start(fake());
  // Ends on a failure too, so a start that goes wrong shows at once in the checks below instead of
  // running into the time limit.
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning() || m->state().isFailed(); }));
  // The overall state opens the start and the model's follows; at the end it is the other way
  // round, and the model is running before the whole is reported as running.
  EXPECT_EQ(events.events, (std::vector<std::string>{"server:starting", "instance:small:starting",
                                                     "instance:small:running", "server:running"}));
  EXPECT_TRUE(portFileBeforeRunning);
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(m->activeModelName(), "Small Q4_K_M");
  EXPECT_EQ(m->activeModelId(), "small");
  ASSERT_TRUE(m->primaryInstance());
  EXPECT_EQ(m->primaryInstance()->port, *port);
  EXPECT_EQ(m->runningModelNames(), std::vector<std::string>{"Small"});
  EXPECT_EQ(m->managedPorts(), std::vector<std::uint16_t>{*port});
  // The server log shows the health requests: two 503s came first.
  EXPECT_GE(test::lines_of(test::read_file(home / "server.log")).size(), 4u);

  // A start while running does nothing at all.
  events.events.clear();
  m->start(fake());
  testing::runEventsFor(100);
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(sweeps, 1);

  m->stopAll();
  // Checked without running events in between: the port file, the managed ports and the primary
  // are gone by the time stopAll returns.
  EXPECT_FALSE(fs::exists(portFile(*port)));
  EXPECT_TRUE(m->managedPorts().empty());
  EXPECT_FALSE(m->primaryInstance());
  // The name of the last active model stays after a stop, unlike the primary instance.
  EXPECT_EQ(m->activeModelName(), "Small Q4_K_M");
  EXPECT_EQ(events.events.back(), "server:notRunning");
}

// Runs one start per case with a single thing missing or broken and compares the message the user
// gets.
TEST_F(LlamaSupervision, FailureMessagesOfTheStart) {
  struct Case {
    std::string name;
    // Changes the options or the fixture before the manager is made. Empty when the path alone
    // makes the case.
    std::function<void(LlamaServerManager::Options&)> setUp;
    // None leaves the search to the findLlamaServer step, which finds nothing here.
    std::optional<std::string> binary;
    std::string message;
  };
  // Executable by its mode but in no format the system can run, so it gets past the check for a
  // program and fails at the launch itself.
  test::write_file(home / "not-a-program", "garbage that is no program");
  ::chmod((home / "not-a-program").c_str(), 0755);
  // Left without the executable bit, which is treated the same as a missing server.
  test::write_file(home / "plain", "");
  const std::vector<Case> cases = {
      {"not executable", {}, (home / "plain").string(), "llama-server not found"},
      {"nothing in the bundle", {}, std::nullopt, "llama-server not found"},
      {"no manifest",
       [](auto& o) { o.steps.loadManifest = [] { return std::optional<ModelManifest>(); }; },
       fake(),
       "model-manifest.json not found in app bundle"},
      {"no model", [this](auto&) { selected = "none"; }, fake(), "No model fits this machine's RAM"},
      {"no file",
       [](auto& o) { o.steps.findModelFile = [](const ModelDefinition&) { return std::optional<std::string>(); }; },
       fake(),
       "Model file not found: small.gguf"},
      {"no port", [this](auto&) { port.reset(); }, fake(), "No available port starting from 8787"},
      {"launch fails", {}, (home / "not-a-program").string(), "Failed to launch: Exec format error"},
  };
  for (const auto& c : cases) {
    // Undoes what an earlier case left behind: "no model" changes the selection and "no port"
    // empties the port.
    selected = "small";
    port = test::free_port();
    events.events.clear();
    // The options come first because a case's set-up replaces steps in them.
    auto o = options();
    if (c.setUp) c.setUp(o);
    auto m = make(o);
    m->start(c.binary);
    ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); })) << c.name;
    EXPECT_EQ(m->state().message, c.message) << c.name;
  }
}

// The first run serves and is killed; the three restarts then exit with status 7 at once. That
// makes the four ends in a row named in the final message: one SIGKILL and three exits.
TEST_F(LlamaSupervision, ACrashAfterRunningRestartsThreeTimesThenGivesUp) {
  auto m = make(options());
  m->start(servesOnceThenCrashes());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  // Drops the reports of the first start, so the list begins with the crash.
  events.events.clear();
  crashThePrimary(*port);
  // One reason for the model's card, the Server row and the chat alike: how
  // the server ended, and that it stays down.
  const std::string gaveUp =
      "failed(The model server exited with code 7 before the model was loaded; it ended 4 times in a row and is not "
      "restarted again.\nllama-server exited with code 7 before it was ready)";
  ASSERT_TRUE(waitUntil([&] { return events.has("server:" + gaveUp); }));
  EXPECT_TRUE(events.has("instance:small:" + gaveUp));
  ASSERT_TRUE(m->primaryInstance());
  EXPECT_EQ(m->primaryInstance()->state, m->state());
  EXPECT_EQ(m->reportedState(), m->state());
  // Four attempts reached the sweep, and the last failure adds none.
  EXPECT_EQ(sweeps, 4);  // the start and three restarts
  std::vector<std::string> server;
  for (const auto& e : events.events)
    if (e.rfind("server:", 0) == 0) server.push_back(e);
  const std::string exited =
      "server:failed(The model server exited with code 7 before the model was loaded.\nllama-server exited with code "
      "7 before it was ready)";
  // The list begins with "starting" and not with a failure because the overall state goes from the
  // crash straight to the back-off; the kill itself is reported for the model. Each restart that
  // exits is then told as a failure before the next attempt, and the last one is followed by the
  // final message.
  EXPECT_EQ(server, (std::vector<std::string>{"server:starting", exited, "server:starting", exited,
                                              "server:starting", exited, "server:" + gaveUp}));
  // Longer than the longest back-off of 300 ms, so a fourth restart would show in the sweep count.
  testing::runEventsFor(500);
  EXPECT_EQ(sweeps, 4);
}

// Restarting is for a server that was healthy once. Two starts that never get there, a program
// that exits without a word and one that cannot load its model, each stay failed after a single
// attempt.
TEST_F(LlamaSupervision, AStartThatFailsBeforeItWasHealthyIsNotRetried) {
  // No model has run yet: the failure stays, with the log's reason.
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_BAD_MODEL", "big.gguf");
  auto m = make(options(extra));
  m->start(crasher());
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  // A log without an error line.
  EXPECT_EQ(m->state().message,
            "The model server exited with code 7 before the model was loaded.\nllama-server exited with code 7 before "
            "it was ready");
  selected = "big";
  m->stopAll();
  m->start(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  const std::string reason =
      "The model file is corrupted or incomplete.\n"
      "llama-server exited with code 1 before it was ready: error loading model: tensor 'token_embd.weight' data is "
      "not within the file bounds, model is corrupted or incomplete; exiting due to model loading error";
  EXPECT_EQ(m->state().message, reason);
  testing::runEventsFor(600);  // longer than the first back-off
  // One sweep for each of the two starts the test made, none for a retry.
  EXPECT_EQ(sweeps, 2);
  EXPECT_EQ(m->state(), ServerState::failed(reason));
  ASSERT_TRUE(m->primaryInstance());
  EXPECT_EQ(m->primaryInstance()->state, ServerState::failed(reason));
  // The note tells that another model runs instead, which is not the case here.
  EXPECT_FALSE(m->startFailureNote());
}

// The server's last lines may not reach its log before it ends: its
// standard error tells the reason then, read from a bounded tail whatever
// came before it.
TEST_F(LlamaSupervision, TheReasonComesFromStandardErrorWhenTheLogLacksIt) {
  const std::string reason =
      "The model file is corrupted or incomplete.\n"
      "llama-server exited with code 1 before it was ready: error loading model: tensor 'token_embd.weight' data is "
      "not within the file bounds, model is corrupted or incomplete; exiting due to model loading error";
  struct Case {
    const char* name;
    const char* noiseBytes;
  };
  // 8388608 is 8 × 1024 × 1024 bytes without a line end. The reason has to be found behind it, so
  // neither the amount nor the missing line breaks may push it out of what is kept.
  for (const Case c : {Case{"only the server's lines", "0"}, Case{"after 8 MiB of one endless line", "8388608"}}) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment extra;
    extra.insert("FAKE_LLAMA_BAD_MODEL", "small.gguf");
    extra.insert("FAKE_LLAMA_LOG_TO", "stderr");
    extra.insert("FAKE_LLAMA_STDERR_NOISE", c.noiseBytes);
    port = test::free_port();
    auto m = make(options(extra));
    m->start(fake());
    // Waits up to 20 seconds, as the second case first has to pass 8 MiB through the pipe.
    ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }, 20000));
    EXPECT_EQ(test::read_file(home / "server.log"), "") << "nothing reached the log";
    EXPECT_EQ(m->state().message, reason);
  }
}

// Feeds a tail of eight bytes below, at and beyond its size, then checks how a reason is read out
// of a text whose beginning may be lost.
TEST(LlamaServerLog, TheStandardErrorTailIsBounded) {
  BoundedTail tail(8);
  EXPECT_EQ(tail.text(), "");
  EXPECT_FALSE(tail.cut());
  tail.append("abc");
  // Three and five bytes fill the eight exactly. Nothing has been dropped yet, so the tail does
  // not count as cut.
  tail.append("defgh");
  EXPECT_EQ(tail.text(), "abcdefgh");
  EXPECT_FALSE(tail.cut());
  // Ten bytes in all: the first two, "ab", have to go and the tail is cut from now on.
  tail.append("ij");
  EXPECT_EQ(tail.text(), "cdefghij");
  EXPECT_TRUE(tail.cut());
  // Byte by byte or all at once: the same last bytes.
  BoundedTail pieces(8);
  std::string all;
  // The letters repeat every 26 bytes. The last eight come from i = 992 to 999, whose remainders
  // are 4 to 11, so the tail ends as "efghijkl".
  for (int i = 0; i < 1000; ++i) {
    const std::string piece(1, static_cast<char>('a' + i % 26));
    pieces.append(piece);
    all += piece;
  }
  BoundedTail whole(8);
  whole.append(all);
  EXPECT_EQ(pieces.text(), all.substr(all.size() - 8));
  EXPECT_EQ(whole.text(), pieces.text());
  EXPECT_TRUE(whole.cut());

  // The reason from a cut tail passes over the cut line; text longer than
  // the window is read from its end.
  const std::string line = "0.00.000.100 E srv    load_model: failed to load model, 'x.gguf'\n";
  // The flag says that the text starts in the middle of a line. From the whole line the time, the
  // level E, the tag and the function name are dropped, and the words after them are the reason.
  EXPECT_EQ(llamaServerFailureReasonIn("to load model, 'y.gguf'\n" + line, true), "failed to load model, 'x.gguf'");
  EXPECT_EQ(llamaServerFailureReasonIn(std::string(1 << 20, 'E') + "\n" + line, false),
            "failed to load model, 'x.gguf'");
}

// When the chosen model cannot load, the manager goes back to the one that ran before, keeps the
// failed one's state for its card and explains the change in a note.
TEST_F(LlamaSupervision, ABrokenModelGivesWayToTheModelThatRanBefore) {
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_BAD_MODEL", "big.gguf");
  auto m = make(options(extra));
  m->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  // The user loads the broken model.
  events.events.clear();
  selected = "big";
  // Needed before the new start, because a start while a server runs does nothing.
  m->stopAll();
  m->start(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  ASSERT_TRUE(m->primaryInstance());
  // The selection is still "big"; only the server that runs is Small.
  EXPECT_EQ(m->primaryInstance()->modelId, "small");
  EXPECT_EQ(m->activeModelName(), "Small Q4_K_M");
  EXPECT_EQ(sweeps, 3);  // the first start, the load, the way back: no retry of the broken one
  // The failed model keeps its own entry beside the running primary.
  const auto broken = m->instance("big");
  ASSERT_TRUE(broken);
  ASSERT_TRUE(broken->state.isFailed());
  EXPECT_NE(broken->state.message.find("model is corrupted or incomplete"), std::string::npos);
  EXPECT_TRUE(events.has("server:failed(" + broken->state.message + ")"));
  EXPECT_EQ(std::count(events.events.begin(), events.events.end(), "instance:big:starting"), 1);
  EXPECT_EQ(broken->state.headline(), "The model file is corrupted or incomplete.");
  // The note puts the first line of the failure into its sentence and adds the remaining lines
  // below it.
  EXPECT_EQ(m->startFailureNote(), "Big Q8_0 could not start: The model file is corrupted or incomplete. Small Q4_K_M "
                                   "runs instead.\n" + broken->state.details());
  // The port file names the server that runs.
  ASSERT_TRUE(fs::exists(portFile(*port)));
  const auto pid = std::stoll(test::read_file(portFile(*port)));
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

  // A crash of the model that came back restarts that model, not the
  // broken choice.
  crashThePrimary(*port);
  // Waits for the back-off or restart first. The state still reads running until the manager
  // notices the kill, so waiting for running alone would succeed at once without any restart.
  ASSERT_TRUE(waitUntil([&] { return m->state().kind == ServerState::Kind::starting; }));
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  EXPECT_EQ(m->primaryInstance()->modelId, "small");

  // The user's next start ends the note and tries the selection again.
  m->stopAll();
  // The stop already ends the note, before the next start is made.
  EXPECT_FALSE(m->startFailureNote());
  m->start(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  EXPECT_EQ(m->primaryInstance()->modelId, "small");  // came back once more
  m->stopAll();
}

// Two managers share the fixture's memory and play two launches. A start at launch passes over a
// model whose remembered failure belongs to the unchanged file, while a start by the user tries it
// regardless.
TEST_F(LlamaSupervision, AModelThatCouldNotStartIsNotStartedAgainAtTheNextLaunch) {
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_BAD_MODEL", "big.gguf");
  std::string failure;
  {
    // The launch before: Small runs, then the user loads the broken Big.
    auto m = make(options(extra));
    m->startAtLaunch(fake());
    ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
    selected = "big";
    m->stopAll();
    m->start(fake());
    // Running alone is not enough here: the test needs the server that came back, which is Small.
    ASSERT_TRUE(waitUntil([&] { return m->state().isRunning() && m->primaryInstance()->modelId == "small"; }));
    // Copied while this manager still exists; the next launch has to show the same text from the
    // memory.
    failure = m->instance("big")->state.message;
    m->stopAll();
  }
  // Big was started later but never became healthy, so Small is still the model that ran last.
  EXPECT_EQ(memory.lastRanModelId, "small");
  ASSERT_EQ(memory.failures.size(), 1u);
  EXPECT_EQ(memory.failures.at("big").message, failure);

  // The next launch: Big is still the user's choice, but Small runs, and both
  // the note and Big's card say why.
  events.events.clear();
  auto m = make(options(extra));
  m->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  EXPECT_EQ(m->primaryInstance()->modelId, "small");
  EXPECT_FALSE(events.has("instance:big:starting"));
  ASSERT_TRUE(m->startFailureNote());
  EXPECT_EQ(*m->startFailureNote(), "Big Q8_0 could not start last time: The model file is corrupted or incomplete. "
                                    "Small Q4_K_M runs instead.\n" + ServerState::failed(failure).details());
  EXPECT_EQ(m->modelStartFailure("big"), failure);
  EXPECT_FALSE(m->modelStartFailure("small"));

  // A start by the user afterwards tries Big again.
  m->stopAll();
  m->start(fake());
  ASSERT_TRUE(waitUntil([&] { return events.has("instance:big:starting"); }));
  // Big fails again, since its file is still the broken one, and the way back to Small ends in
  // running.
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  m->stopAll();

  // A launch after the file was replaced tries it again; one that works
  // forgets the failure.
  test::write_file(home / "big.gguf", "a whole model");
  events.events.clear();
  auto fixed = make(options());
  fixed->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return fixed->state().isRunning(); }));
  EXPECT_EQ(fixed->primaryInstance()->modelId, "big");
  EXPECT_FALSE(fixed->startFailureNote());
  // One success moves the last model that ran to Big and clears its failure.
  EXPECT_EQ(memory, (ModelStartMemory{"big", {}}));
  fixed->stopAll();
}

// Each broken file is remembered on its own: launches do not take turns
// starting one known-broken model after the other.
TEST_F(LlamaSupervision, EveryModelThatCouldNotStartIsRemembered) {
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_BAD_MODEL", ".gguf");  // both files are broken
  const std::string bigFailure = "The model file is corrupted or incomplete.\nllama-server exited with code 1";
  selected = "big";
  // The failure has the size of the file on disk and no time, so it still counts for Big. Small
  // ran before and has no failure, which makes it the one to try.
  memory = {"small", {{"big", {bigFailure, 4, std::nullopt}}}};
  {
    // Big is known broken, so Small (which ran before) is tried, and fails.
    auto m = make(options(extra));
    m->startAtLaunch(fake());
    ASSERT_TRUE(waitUntil([&] { return events.has("instance:small:starting") && m->state().isFailed(); }));
    EXPECT_FALSE(events.has("instance:big:starting"));
    m->stopAll();
  }
  ASSERT_EQ(memory.failures.size(), 2u);
  // Unchanged, because Big was not started again and so had no new failure to record.
  EXPECT_EQ(memory.failures.at("big").message, bigFailure);
  EXPECT_NE(memory.failures.at("small").message.find("corrupted or incomplete"), std::string::npos);

  // Two launches, because taking turns would show only in the second: one launch might skip both
  // models while the next begins again with the first.
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    events.events.clear();
    auto m = make(options(extra));
    m->startAtLaunch(fake());
    ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
    // With nothing left to run, the message is about the user's choice and not about Small, the
    // model tried last.
    EXPECT_NE(m->state().message.find("Big Q8_0 could not start last time"), std::string::npos) << m->state().message;
    EXPECT_FALSE(events.has("instance:big:starting"));
    EXPECT_FALSE(events.has("instance:small:starting"));
    EXPECT_TRUE(m->modelStartFailure("big"));
    EXPECT_TRUE(m->modelStartFailure("small"));
    m->stopAll();
  }

  // A replaced file is tried again, and its failure forgotten once it runs.
  test::write_file(home / "small.gguf", "a whole model");
  events.events.clear();
  auto fixed = make(options());
  fixed->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return fixed->state().isRunning(); }));
  // Big is still selected, but its file and failure are the old ones; Small's file has changed, so
  // its failure no longer holds it back.
  EXPECT_EQ(fixed->primaryInstance()->modelId, "small");
  EXPECT_FALSE(events.has("instance:big:starting"));
  EXPECT_EQ(memory.failures.size(), 1u);
  EXPECT_TRUE(memory.failures.contains("big"));
  fixed->stopAll();
}

// The model that ran last may be a file of the user's own: a launch whose
// chosen model could not start last time runs that file instead, while the
// user still offers it, and never a file they have let go of since.
TEST_F(LlamaSupervision, TheUsersFileThatRanLastRunsInsteadOfAModelThatCouldNotStart) {
  const fs::path mine = home / "mine.gguf";
  test::write_file(mine, "GGUF and the rest of a model");
  // The id comes from the path, so the same file has the same id at the next launch.
  const std::string mineId = userModelId(mine.string());
  std::optional<std::string> offered = mine.string();
  // The steps read `offered` by reference, so the test can offer another file later and build new
  // options from the same function.
  auto withUserFile = [&] {
    auto o = options();
    // Keeps the user's file out of the choice itself; the manifest's Small stays selected and the
    // file can only step in for it.
    o.steps.userModel = [] { return std::optional<std::pair<ModelDefinition, std::string>>(); };  // not the choice
    o.steps.userModelFile = [&] { return offered; };
    return o;
  };
  // Small has a failure for its present file, and the model that ran last is the user's own file.
  const ModelStartMemory before{mineId, {{"small", {"The model file is corrupted or incomplete.", 4, std::nullopt}}}};
  memory = before;
  {
    auto m = make(withUserFile());
    m->startAtLaunch(fake());
    ASSERT_TRUE(waitUntil([&] { return m->state().isRunning() || m->state().isFailed(); }));
    ASSERT_TRUE(m->state().isRunning()) << m->state().message;
    EXPECT_EQ(m->primaryInstance()->modelId, mineId);
    EXPECT_EQ(m->activeModelName(), "mine.gguf");
    ASSERT_TRUE(m->startFailureNote());
    EXPECT_TRUE(m->startFailureNote()->starts_with(
        "Small Q4_K_M could not start last time: The model file is corrupted or incomplete. mine.gguf runs instead."))
        << *m->startFailureNote();
    EXPECT_FALSE(events.has("instance:small:starting"));
    m->stopAll();
  }
  // Removed since (forgotten; another file offered in its place): the
  // failure is told, nothing runs.
  offered = (home / "other.gguf").string();
  // Starts again from the same memory, whatever the first launch stored in it.
  memory = before;
  events.events.clear();
  auto m = make(withUserFile());
  m->forgetModel(mineId);
  m->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  EXPECT_NE(m->state().message.find("Small Q4_K_M could not start last time"), std::string::npos);
  EXPECT_FALSE(events.has("instance:" + mineId + ":starting"));
}

// The memory of starts survives in the settings: every failure, an earlier
// version's single one read once and then replaced, a hand-edited value
// that is not JSON read as none.
TEST(ModelStartMemoryStore, KeepsEveryFailureAcrossLaunches) {
  test::TempDir home;
  InMemoryDefaults defaults;
  defaults.setString("Fennowl.failedModelId", "old");
  defaults.setString("Fennowl.failedModelMessage", "It broke.");
  defaults.setString("Fennowl.failedModelFileSize", "12");
  // The real steps, but with a temporary home and settings held in memory.
  const LlamaServerSteps steps = defaultLlamaServerSteps(home.path().string(), std::nullopt, defaults);
  ModelStartMemory m = steps.recallStarts();
  // The old keys become one entry in the new form: the size "12" is read as a number, the time is
  // absent, and no last model is known.
  EXPECT_EQ(m, (ModelStartMemory{std::nullopt, {{"old", {"It broke.", 12, std::nullopt}}}}));

  m.lastRanModelId = "good";
  m.failures["second"] = {"Also broken.", 9, 1700000000};  // size and time kept
  steps.rememberStarts(m);
  // Storing the new form removes the old keys, or the old failure would be read again later.
  EXPECT_FALSE(defaults.string("Fennowl.failedModelId"));
  EXPECT_EQ(steps.recallStarts(), m);

  // Text that cannot be parsed costs the failures only; the read itself goes on.
  defaults.setString("Fennowl.failedModels", "{not json");
  EXPECT_TRUE(steps.recallStarts().failures.empty());
  m.failures.clear();
  steps.rememberStarts(m);
  // An empty set of failures removes the setting instead of storing an empty value.
  EXPECT_FALSE(defaults.string("Fennowl.failedModels"));
  EXPECT_EQ(steps.recallStarts(), (ModelStartMemory{"good", {}}));
}

TEST_F(LlamaSupervision, WithoutAModelThatRanTheFailureIsToldAtLaunchAndNothingStarts) {
  // No last model, so there is nothing to fall back to; the failure has the size of the file on
  // disk and still counts.
  memory = {std::nullopt, {{"small", {"The model file is corrupted or incomplete.\nllama-server exited with code 1", 4, std::nullopt}}}};
  auto m = make(options());
  // Before any start, the windows tell the model's remembered failure, as
  // its card does, not a bare "not running".
  EXPECT_EQ(m->state(), ServerState::notRunning());
  // The two answers differ on purpose: the state tells what the manager does, and the reported
  // state puts the remembered failure in place of a plain "not running".
  EXPECT_EQ(m->reportedState(),
            ServerState::failed("The model file is corrupted or incomplete.\nllama-server exited with code 1"));
  EXPECT_EQ(m->reportedState().message, m->modelStartFailure("small"));
  m->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  EXPECT_EQ(m->state().message,
            "Small Q4_K_M could not start last time: The model file is corrupted or incomplete.\nllama-server exited "
            "with code 1");
  EXPECT_FALSE(events.has("instance:small:starting"));
  // The user's start tries it.
  m->start(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  m->stopAll();
}

TEST(LlamaServerLog, FailuresInWords) {
  // Each reason from a log maps to words that can stand inside a sentence, without a capital or a
  // full stop. An empty reason gets general words too, so there is something to show when the log
  // says nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tensor 'output.weight' data is not within the file bounds, model is corrupted or incomplete",
       "the model file is corrupted or incomplete"},
      {"gguf_init_from_file: invalid magic characters: 'xxxx'", "the file is not a GGUF model"},
      {"failed to open x.gguf: Permission denied", "the model file cannot be read (permission denied)"},
      {"unknown model architecture: 'foo'", "this llama-server does not support the model"},
      {"ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer", "there is not enough memory to load the model"},
      {"couldn't bind HTTP server socket", "the server's port is already in use"},
      {"", "the model server stopped before the model was loaded"},
  };
  for (const auto& [reason, words] : cases) EXPECT_EQ(llamaServerFailureWords(reason), words) << reason;
  // The second argument tells how to read the number: an exit status when false, a signal when
  // true.
  EXPECT_EQ(llamaServerExitText(7, false), "llama-server exited with code 7");
  EXPECT_EQ(llamaServerExitText(9, true), "llama-server was killed by signal 9 (SIGKILL)");
  EXPECT_EQ(llamaServerExitText(15, true), "llama-server was killed by signal 15 (SIGTERM)");
}

TEST(LlamaServerLog, TheFailureReasonIsBoundedAndReadable) {
  test::TempDir dir;
  const fs::path log = dir / "llama-server-8787.log";
  struct Case {
    std::string name, text, reason;
  };
  // Each filler line takes 101 bytes with its line end. The text grows past 200 KiB, so the error
  // at its start lies far outside the last 64 KiB.
  const std::string filler(100, 'x');
  std::string big = "error: early and out of reach\n";
  while (big.size() < 200 * 1024) big += filler + "\n";
  // 407 bytes, 7 for "error: " and 400 letters. The first 240 are kept, which is the prefix and
  // 233 letters, and an ellipsis marks the cut.
  const std::string longLine = "error: " + std::string(400, 'y');
  // Of several error lines at most two are kept, joined by "; ": normally the first and the last,
  // but a line that names the cause takes the first place. Control characters are dropped, an
  // invalid byte becomes the replacement character, and a carriage return at a line's end goes.
  // The time, level, tag and function are removed only when the line has the server's exact form.
  const std::vector<Case> cases = {
      {"no error line", "loading\nline 2\n", ""},
      {"an error beyond the last 64 KiB is not read", big, ""},
      {"one at the end of a long log is", big + "main: failed to load\n", "failed to load"},
      {"the first and the last of many, without the logger's name",
       "load: error 1\nb: failed 2\nc: error 3\r\nsrv    load_model: error 4\r\n", "error 1; error 4"},
      {"the line naming the cause comes first",
       "x: failed to open\ny: the file is corrupted\nmain: exiting due to error\n",
       "the file is corrupted; exiting due to error"},
      {"a long line is cut", longLine + "\n", longLine.substr(0, 240) + "\xE2\x80\xA6"},
      {"bytes that are no text", "error: bad \x1b[31m\xFF byte\n", "error: bad [31m\xEF\xBF\xBD byte"},
      // The server's own lines: time, level, tag and function go; the level
      // alone says which lines are errors.
      {"a truncated model as the server logs it",
       "0.00.009.511 W srv  llama_server: CORS is set to allow all origins ('*') and no API key is set\n"
       "0.00.011.384 I srv    load_model: loading model 'trunc.gguf'\n"
       "0.00.028.086 E llama_model_load: error loading model: tensor 'token_embd.weight' data is not within the "
       "file bounds, model is corrupted or incomplete\n"
       "0.00.028.235 E common_fit_params: encountered an error while trying to fit params to free device memory: "
       "failed to load model\n"
       "0.00.038.155 E cmn  common_init_: failed to load model 'trunc.gguf'\n"
       "0.00.038.159 E srv    load_model: failed to load model, 'trunc.gguf'\n"
       "0.00.038.162 I srv    operator(): operator(): cleaning up before exit...\n"
       "0.00.040.351 E srv  llama_server: exiting due to model loading error\n",
       "error loading model: tensor 'token_embd.weight' data is not within the file bounds, model is corrupted or "
       "incomplete; exiting due to model loading error"},
      {"a port in use, long after the start",
       "125.34.567.890 E srv         start: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8787\r\n"
       "125.34.567.891 E srv  llama_server: exiting due to HTTP server error\r\n",
       "couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8787; exiting due to HTTP server error"},
      {"lines of other levels are no errors, whatever their words",
       "0.00.001.000 I srv  load: failed attempts 0\n0.00.002.000 W llama_context: invalid cache, ignored\n", ""},
      {"a time without a level is text",
       "0.00.001.000 failed to load\n0.00.01.000 E error here\n",
       "0.00.001.000 failed to load; 0.00.01.000 E error here"},
  };
  for (const auto& c : cases) {
    test::write_file(log, c.text);
    EXPECT_EQ(llamaServerFailureReason(log.string()), c.reason) << c.name;
  }
  // A missing log and an empty path both read as no reason rather than as an error.
  EXPECT_EQ(llamaServerFailureReason((dir / "missing.log").string()), "");
  EXPECT_EQ(llamaServerFailureReason(""), "");
}

// The server never answers its health checks and ignores SIGTERM as well, so both time limits are
// needed to end it.
TEST_F(LlamaSupervision, HealthTimeOutStopsTheServerAndKillsItWhenItIgnoresSigterm) {
  QProcessEnvironment extra;
  extra.insert("FAKE_LLAMA_HEALTH", "never");
  extra.insert("FAKE_LLAMA_TERM", "ignore");
  auto o = options(extra);
  // 1000 ms, which the message gives as "1s".
  o.timings.healthTimeoutMs = 1000;
  auto m = make(o);
  m->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isFailed(); }));
  // The timeout first stops the server, reported as not running, and only then reports the
  // failure, so the failure is what stays visible.
  EXPECT_EQ(events.events,
            (std::vector<std::string>{"server:starting", "instance:small:starting", "instance:small:notRunning",
                                      "server:notRunning", "instance:small:failed(Health check timed out after 1s)",
                                      "server:failed(Health check timed out after 1s)"}));
  // SIGTERM was ignored; SIGKILL follows and frees the port. No restart.
  EXPECT_TRUE(waitUntil([&] { return test::lines_of(test::read_file(home / "server.log")).back() == "received SIGTERM"; }));
  // Tries the port until a connection is refused, the sign that nothing listens there any more.
  // Each try uses a new socket and closes it.
  EXPECT_TRUE(waitUntil([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
  }));
  testing::runEventsFor(300);
  // More than the first back-off of 100 ms has passed, so a restart would have added a sweep.
  EXPECT_EQ(sweeps, 1);
}

// The app quits: the event loop stops and the manager goes, after stopAll
// (its servers forgotten, their SIGKILL not yet due) or without it. A server
// that ignores SIGTERM never outlives it.
TEST_F(LlamaSupervision, ItsEndEndsAServerThatIgnoresSigterm) {
  for (const bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "after stopAll" : "running");
    QProcessEnvironment extra;
    extra.insert("FAKE_LLAMA_TERM", "ignore");
    auto o = options(extra);
    // Long enough that the timed SIGKILL is not due when the manager goes right after stopAll; its
    // end has to take care of the server by itself.
    o.timings.killAfterMs = 1000;
    auto m = make(o);
    m->startAtLaunch(fake());
    ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
    ASSERT_TRUE(fs::exists(portFile(*port)));
    // Read before the stop, which removes the port file.
    const std::optional<long long> pid = std::stoll(test::read_file(portFile(*port)));
    if (stopFirst) m->stopAll();
    // From here on the test sleeps instead of running Qt events, so no timer could still send the
    // kill.
    m.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // An ended child also answers signal 0 until its parent has collected it, so this waits for
    // the process to be gone completely.
    while (::kill(static_cast<pid_t>(*pid), 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0);
  }
}

// A restart that waits belongs to the old start. Both a stop with a new start and a stop alone
// have to cancel it, or a second server would appear later.
TEST_F(LlamaSupervision, ModelSwitchDuringTheBackOffCancelsTheRestart) {
  auto o = options();
  // Long enough to switch models while the first restart still waits.
  o.timings.restartBackoffMs = {600, 600, 600};
  auto m = make(o);
  m->start(servesOnceThenCrashes());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  crashThePrimary(*port);
  ASSERT_TRUE(waitUntil([&] { return events.has("instance:small:failed(llama-server was killed by signal 9 (SIGKILL))"); }));
  // The back-off, told as a restart.
  ASSERT_EQ(m->state(), ServerState::starting("Restarting after a crash (was killed by signal 9 (SIGKILL)), attempt 1 of 3"));

  // The user loads another model.
  m->stopAll();
  selected = "big";
  m->start(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  const auto running = m->primaryInstance();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->modelId, "big");
  // Long after the back-off: still the same server, no further start.
  testing::runEventsFor(1200);
  // One sweep for the first start and one for Big; the cancelled restart would have been the
  // third.
  EXPECT_EQ(sweeps, 2);
  EXPECT_TRUE(m->state().isRunning());
  EXPECT_EQ(m->primaryInstance(), running);

  // stopAll during the back-off: nothing comes back.
  m->stopAll();
  events.events.clear();
  // A second manager with a script and marker of its own, so that it too runs once before it
  // crashes.
  auto o2 = options();
  o2.timings.restartBackoffMs = {300, 300, 300};
  auto m2 = make(o2);
  m2->start(servesOnceThenCrashes());
  ASSERT_TRUE(waitUntil([&] { return m2->state().isRunning(); }));
  crashThePrimary(*port);
  ASSERT_TRUE(waitUntil([&] { return m2->state().kind == ServerState::Kind::starting; }));
  m2->stopAll();
  testing::runEventsFor(800);
  // 800 ms is well past the 300 ms back-off, so a restart that was not cancelled would have
  // changed this state.
  EXPECT_EQ(m2->state(), ServerState::notRunning());
  EXPECT_FALSE(m2->primaryInstance());
}

TEST_F(LlamaSupervision, CrashAfterRunningRestartsAndResetsTheCount) {
  auto m = make(options());
  m->startAtLaunch(fake());
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  const auto pid = std::stoll(test::read_file(portFile(*port)));
  events.events.clear();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Looks in the recorded list and not at the state, so a short starting phase cannot be missed.
  ASSERT_TRUE(waitUntil([&] { return events.has("server:starting"); }));
  // The instance change goes straight to the delegate; the port file is gone.
  EXPECT_EQ(events.events.front(), "instance:small:failed(llama-server was killed by signal 9 (SIGKILL))");
  // Removed when the crash is noticed; the restart writes a new one with the new process id.
  EXPECT_FALSE(fs::exists(portFile(*port)));
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  EXPECT_EQ(sweeps, 2);
  EXPECT_TRUE(fs::exists(portFile(*port)));
  m->stopAll();
}

TEST_F(LlamaSupervision, TheSweepReadsAsStartingAndAStartMeanwhileIsThatStart) {
  // Holds the sweep on its worker thread until the test sets it, which keeps the start at its
  // first step for as long as the test needs.
  std::atomic<bool> release{false};
  LetGo letGo{release};
  sweep = [&](const std::function<bool()>&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto m = make(options());
  m->startAtLaunch(fake());
  // Busy at once, before the sweep has ended: a press of Start meanwhile is
  // this start, not a second one.
  EXPECT_EQ(events.events, std::vector<std::string>{"server:starting"});
  // Starting without a text, unlike the back-off after a crash.
  EXPECT_EQ(m->state(), ServerState::starting());
  m->start(fake());
  testing::runEventsFor(100);
  EXPECT_EQ(events.events, std::vector<std::string>{"server:starting"});
  release = true;
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  EXPECT_EQ(events.events, (std::vector<std::string>{"server:starting", "instance:small:starting",
                                                     "instance:small:running", "server:running"}));
  EXPECT_EQ(sweeps, 1);
  m->stopAll();
}

// A stop cannot interrupt a sweep that already runs; it marks it as superseded, and the sweep asks
// before it signals anything. The next start waits for it, so two sweeps never overlap here.
TEST_F(LlamaSupervision, ASweepReplacedByANewerStartSignalsNothingAndTheNextWaitsForIt) {
  std::atomic<bool> release{false};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::mutex mu;
  std::vector<bool> supersededWhenSignalling;  // per sweep, in order
  LetGo letGo{release};
  sweep = [&](const std::function<bool()>& superseded) {
    const int now = ++inFlight;
    // Raises the highest count seen to `now` without a lock. A failed exchange loads the current
    // value into `seen`, and the loop ends once the value is stored or another thread has stored
    // one at least as high. Two sweeps at once would leave 2 here.
    for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    // Only the first sweep waits for the flag; the second reads a count of 2 and goes straight on.
    const bool first = sweeps == 1;
    while (first && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Where the real sweep would send its signals.
    {
      std::lock_guard lock(mu);
      supersededWhenSignalling.push_back(superseded());
    }
    --inFlight;
  };
  auto m = make(options());
  m->startAtLaunch(fake());
  // Makes sure the first sweep is really running before it is replaced.
  ASSERT_TRUE(waitUntil([&] { return sweeps == 1; }));
  // The user loads another model while the first sweep runs.
  m->stopAll();
  selected = "big";
  m->start(fake());
  EXPECT_EQ(m->state(), ServerState::starting());
  testing::runEventsFor(200);
  EXPECT_EQ(sweeps, 1) << "the second sweep waits for the first";
  release = true;
  ASSERT_TRUE(waitUntil([&] { return m->state().isRunning(); }));
  EXPECT_EQ(sweeps, 2);
  // The two sweeps ran one after the other.
  EXPECT_EQ(maxInFlight, 1);
  {
    std::lock_guard lock(mu);
    // The first sweep learns that it was replaced and the second that it is still wanted.
    EXPECT_EQ(supersededWhenSignalling, (std::vector<bool>{true, false}));
  }
  // One server, the model loaded last; the first start never went on.
  ASSERT_TRUE(m->primaryInstance());
  EXPECT_EQ(m->primaryInstance()->modelId, "big");
  EXPECT_FALSE(events.has("instance:small:starting"));
  EXPECT_EQ(m->managedPorts().size(), 1u);
  m->stopAll();

  // stopAll alone during a sweep: the sweep gives up and nothing starts.
  release = false;
  // Makes the next sweep the first again, so that it waits for the flag as well. No sweep is
  // running at this point.
  sweeps = 0;
  m->start(fake());
  ASSERT_TRUE(waitUntil([&] { return sweeps == 1; }));
  m->stopAll();
  release = true;
  testing::runEventsFor(300);
  EXPECT_EQ(m->state(), ServerState::notRunning());
  EXPECT_FALSE(m->primaryInstance());
  // The vector is filled on a worker thread, so it is read under the same lock.
  std::lock_guard lock(mu);
  EXPECT_EQ(supersededWhenSignalling.back(), true);
}

TEST_F(LlamaSupervision, SmallRoutingBackendStartsNothing) {
  auto m = make(options());
  m->ensureSmallRoutingBackendRunning();
  testing::runEventsFor(100);
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(sweeps, 0);
  EXPECT_EQ(m->state(), ServerState::notRunning());
  // The name before any model has been started.
  EXPECT_EQ(m->activeModelName(), "Unknown");
}

}  // namespace
}  // namespace fennowl::app

namespace fennowl::app {
namespace {

// Goes through the real steps instead of the fixture's: the program and the manifest come from the
// bundle, the model from the user's directory, and the port file and log go to their places under
// the home directory.
TEST(LlamaSupervisionWired, TheRealStepsStartTheBundledServer) {
  // The bundled server listens on the first free port from 8787 on.
  testing::PortLock lock(testing::PortLock::modelServers);
  test::TempDir home;
  const fs::path bundle = home.path() / "Fennowl.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(bundle / "Contents/Resources");
  // The copy keeps the executable permission, which the start asks for.
  fs::copy_file(FAKE_LLAMA_SERVER_PATH, bundle / "Contents/MacOS/llama-server");
  test::write_file(bundle / "Contents/Resources/model-manifest.json",
                   R"({"version":1,"default_model":"tiny","models":[
      {"id":"tiny","name":"Tiny","filename":"tiny.gguf","quant":"Q4_0","size_bytes":4,
       "sha256":"TODO","url":"TODO","min_ram_gb":0,"app_support_subdir":"Fennowl/models"}]})");
  // The subdirectory is the one the manifest entry names, below Application Support.
  const fs::path models = home.path() / "Library/Application Support/Fennowl/models";
  fs::create_directories(models);
  test::write_file(models / "tiny.gguf", "gguf");

  InMemoryDefaults defaults;
  LlamaServerManager::Options o;
  o.steps = defaultLlamaServerSteps(home.path().string(), Bundle(bundle), defaults);
  // Only the poll interval is shortened; the steps stay as the app uses them.
  o.timings.healthPollMs = 50;
  LlamaServerManager m(std::move(o));
  Events events;
  m.setDelegate(&events);
  // Without a path, so the server has to be found in the bundle.
  m.start();
  ASSERT_TRUE(waitUntil([&] { return m.state().isRunning() || m.state().isFailed(); }));
  ASSERT_TRUE(m.state().isRunning()) << m.state().message;
  const auto primary = m.primaryInstance();
  ASSERT_TRUE(primary);
  // Not an exact number: if 8787 is taken by something else on the machine, a later port is used.
  EXPECT_GE(primary->port, 8787);
  const fs::path portFile =
      home.path() / ("Library/Application Support/Fennowl/server-" + std::to_string(primary->port) + ".json");
  EXPECT_TRUE(fs::exists(portFile));
  EXPECT_TRUE(fs::exists(home.path() / ("Library/Logs/Fennowl/llama-server-" + std::to_string(primary->port) + ".log")));
  m.stopAll();
  EXPECT_FALSE(fs::exists(portFile));
}

}  // namespace
}  // namespace fennowl::app
