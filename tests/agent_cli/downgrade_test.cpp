// The model-downgrade task against the fake llama-server program: health
// states in, agent events out, and the server restarted on a smaller model
// (or kept, or brought back when the smaller one cannot start).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_cli/downgrade.h"
#include "test_support.h"

namespace fennowl::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::AgentEvent;
using memory_monitor::HealthEvent;
using memory_monitor::SystemHealth;
using model_manifest::ModelDef;
using model_manifest::ModelTier;
using ::testing::EndsWith;
using ::testing::StartsWith;

using test::free_port;

// Drives model_swap_task against a real child process: health readings go in through a watch
// channel, agent events come out, and the shared server is then inspected. A test calls start() to
// launch the server and spawn the task, then publish(), then next() or next_warning(); waiting for
// the event comes before looking at the server's pid or configuration. The test thread is not a
// coroutine, so reads of the channel and the server go through rt_.block_on, and server reads take
// the same lock that guards the shared server.
ModelDef model(std::string id, std::string name, ModelTier tier, std::uint32_t ctx, std::uint32_t min_ram = 0) {
  ModelDef m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.filename = m.id + ".gguf";
  m.tier = tier;
  m.ctx_size = ctx;
  m.min_ram_gb = min_ram;
  return m;
}

class Downgrade : public ::testing::Test {
 protected:
  Downgrade() {
    // A llama-server that refuses to start a model called broken.gguf.
    program_ = dir_ / "llama-server";
    // "$*" joins all arguments into one string, so the pattern matches wherever the model path
    // stands on the command line. exec replaces the shell, so the pid the manager holds is the
    // server's own and signals reach it directly.
    test::write_file(program_, fmt::format("#!/bin/sh\ncase \"$*\" in *broken.gguf*) echo refusing; exit 1;; esac\n"
                                           "exec {} \"$@\"\n",
                                           FAKE_LLAMA_SERVER_PATH));
    fs::permissions(program_, fs::perms::owner_all);
    // Two models share the Default tier so that a test can tell the first in manifest order is
    // picked.
    manifest_.models = {model("s1", "Small", ModelTier::Small, 2048, 8),
                        model("a", "Default A", ModelTier::Default, 4096, 16),
                        model("b", "Default B", ModelTier::Default, 4096, 16),
                        model("big", "Big", ModelTier::Large, 16384, 32)};
  }

  // The health channel is closed first, which ends the task before its server is stopped. server_
  // is null when a test has already stopped and released it.
  ~Downgrade() override {
    health_.close();
    if (server_) {
      // The pointer is a parameter, not a capture: a coroutine keeps its parameters in its own
      // frame, while captures live in the lambda object.
      auto stop = [](std::shared_ptr<SharedServer> s) -> rt::Task<void> {
        auto guard = co_await s->lock();
        co_await guard->stop();
      };
      rt_.block_on(stop(server_));
    }
  }

  // Starts the server on `current` (with an overridden context size) and the task.
  void start(const std::string& current, std::function<Result<fs::path>(const ModelDef&)> locate = {}) {
    const ModelDef* def = nullptr;
    for (const auto& m : manifest_.models)
      if (m.id == current) def = &m;
    ModelDef fallback = model(current, "Gone", ModelTier::Large, 1024);
    auto cfg = config::ServerConfig::from_model_def(dir_ / (current + ".gguf"), port_, def ? *def : fallback);
    // No model here has a context of 8192, so this value shows whether a later configuration was
    // carried over or built from the manifest.
    cfg.ctx_size = 8192;  // as --ctx-size would
    auto manager = std::make_unique<server::ServerManager>(cfg, program_, dir_ / "logs");
    manager->set_timing({.health_deadline = 10s});
    ASSERT_TRUE(rt_.block_on(manager->start()));
    // Taken before the manager is moved into the shared server; tests compare it with
    // running_pid() to see whether the process was replaced.
    first_pid_ = manager->pid();
    server_ = std::make_shared<SharedServer>(std::move(manager));

    // Only the path is built; the fixture creates no model files.
    if (!locate) locate = [this](const ModelDef& m) -> Result<fs::path> { return dir_ / m.filename; };
    auto [tx, rx] = agent::make_event_channel(256);
    // Replaces any receiver from an earlier start(), so a test that starts twice does not read the
    // previous task's events.
    events_.emplace(std::move(rx));
    ModelSwapTask task{.health = health_.subscribe(rt_.executor()),
                       .events = std::move(tx),
                       .manifest = manifest_,
                       .server = server_,
                       .port = port_,
                       .enable_mtp = false,
                       .total_ram_gb = ram_gb_,
                       .current_id = current,
                       .locate = std::move(locate)};
    // On a strand, as the program spawns it (its server's stop races a
    // child's end against a timer).
    rt::asio::co_spawn(rt::asio::make_strand(rt_.io()), model_swap_task(std::move(task)), rt::asio::detached);
  }

  void publish(SystemHealth health, std::uint64_t pageouts = 0) {
    HealthEvent ev;
    ev.health = health;
    ev.pageout_delta = pageouts;
    ev.swap_used_mb = 512;
    ev.tok_per_sec = 12.5;
    health_.publish(ev);
  }

  // Gives nullopt when no event came in time. The long default leaves room for a server restart;
  // tests that expect silence pass a short wait, because they sit through all of it.
  std::optional<AgentEvent> next(std::chrono::milliseconds wait = 30s) {
    auto task = [](agent::EventReceiver* rx, std::chrono::milliseconds w) -> rt::Task<std::optional<AgentEvent>> {
      auto r = co_await rx->receive_for(w);
      co_return r.event;
    };
    return rt_.block_on(task(&*events_, wait));
  }

  // Consumes one event. The placeholder text makes a comparison fail readably when the event is
  // missing or of another kind.
  std::string next_warning() {
    auto ev = next();
    if (!ev || !std::holds_alternative<agent::Warning>(*ev)) return "<no warning>";
    return std::get<agent::Warning>(*ev).message;
  }

  config::ServerConfig running_config() {
    auto read = [](std::shared_ptr<SharedServer> s) -> rt::Task<config::ServerConfig> {
      auto guard = co_await s->lock();
      co_return guard->config();
    };
    return rt_.block_on(read(server_));
  }
  std::optional<int> running_pid() {
    auto read = [](std::shared_ptr<SharedServer> s) -> rt::Task<std::optional<int>> {
      auto guard = co_await s->lock();
      co_return guard->pid();
    };
    return rt_.block_on(read(server_));
  }
  bool healthy() {
    auto check = [](std::shared_ptr<SharedServer> s) -> rt::Task<bool> {
      auto guard = co_await s->lock();
      co_return static_cast<bool>(co_await guard->wait_for_health());
    };
    return rt_.block_on(check(server_));
  }

  // Members are destroyed in reverse order, so the runtime outlives the channel, server and
  // receiver declared after it, and the directory goes last.
  test::TempDir dir_;
  fs::path program_;
  rt::Runtime rt_{2, 2};
  model_manifest::Manifest manifest_;
  std::uint16_t port_ = free_port();
  // Read by start(), so a test must set it beforehand.
  double ram_gb_ = 64;
  Watch<std::optional<HealthEvent>>::Sender health_{std::nullopt};
  std::shared_ptr<SharedServer> server_;
  std::optional<agent::EventReceiver> events_;
  std::optional<int> first_pid_;
};

TEST_F(Downgrade, CriticalRestartsOnTheFirstModelOfTheNextTier) {
  start("big");
  publish(SystemHealth::Critical, 1500);
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, AgentEvent(agent::ModelSwap{"Big", "Default A", "System was thrashing (page-outs: 1500/5s)"}));
  const auto cfg = running_config();
  EXPECT_EQ(cfg.model_path, dir_ / "a.gguf");
  EXPECT_EQ(cfg.ctx_size, 4096u);  // the start-up override does not survive
  EXPECT_EQ(cfg.port, port_);
  EXPECT_NE(running_pid(), first_pid_);
  EXPECT_TRUE(healthy());
}

// Three ways to have no target: only a larger model besides the current one, a current model
// already in the lowest tier, and a current id the manifest does not hold.
TEST_F(Downgrade, NoSmallerModelLeavesTheServerAlone) {
  struct Case {
    std::string current;
    std::vector<ModelDef> models;
  };
  const std::vector<Case> cases = {
      {"s1", {model("s1", "Small", ModelTier::Small, 2048), model("big", "Big", ModelTier::Large, 4096)}},
      {"t", {model("t", "Tiny", ModelTier::Tiny, 2048), model("s1", "Small", ModelTier::Small, 2048)}},
      {"gone", {model("s1", "Small", ModelTier::Small, 2048)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    manifest_.models = c.models;
    health_.close();  // ends the previous case's task
    health_ = Watch<std::optional<HealthEvent>>::Sender(std::nullopt);
    start(c.current);
    publish(SystemHealth::Critical, 2000);
    EXPECT_EQ(next_warning(), "Already on smallest model \u2014 cannot downgrade");
    EXPECT_EQ(running_pid(), first_pid_);
    // Stopping frees port_, which the next case uses again.
    auto stop = [](std::shared_ptr<SharedServer> s) -> rt::Task<void> {
      auto guard = co_await s->lock();
      co_await guard->stop();
    };
    rt_.block_on(stop(server_));
    server_.reset();
  }
}

TEST_F(Downgrade, MissingTargetFileKeepsTheRunningServer) {
  start("big", [](const ModelDef& m) -> Result<fs::path> {
    return Error(fmt::format("Model file not found: {}", m.filename), "place it there");
  });
  publish(SystemHealth::Critical, 1200);
  EXPECT_EQ(next_warning(), "Downgrade model not found: Model file not found: a.gguf");
  EXPECT_EQ(running_pid(), first_pid_);
  EXPECT_TRUE(healthy());
}

// Only the target resolves to the file the script refuses. The old configuration must return
// whole: 8192 tokens, not the 16384 the manifest gives Big.
TEST_F(Downgrade, FailedStartBringsThePreviousModelBack) {
  start("big", [this](const ModelDef& m) -> Result<fs::path> {
    return m.id == "a" ? dir_ / "broken.gguf" : dir_ / m.filename;
  });
  publish(SystemHealth::Critical, 1500);
  const std::string text = next_warning();
  EXPECT_THAT(text, StartsWith("Model downgrade failed: llama-server exited during startup"));
  EXPECT_THAT(text, EndsWith(". Restarted Big."));
  const auto cfg = running_config();
  EXPECT_EQ(cfg.model_path, dir_ / "big.gguf");
  EXPECT_EQ(cfg.ctx_size, 8192u);  // exactly as it ran before
  EXPECT_TRUE(healthy());
}

TEST_F(Downgrade, PressureTriggeredCriticalReportsZeroPageouts) {
  start("a");
  publish(SystemHealth::Critical, 0);
  auto ev = next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, AgentEvent(agent::ModelSwap{"Default A", "Small", "System was thrashing (page-outs: 0/5s)"}));
}

// A warning and a promotion are only reported, and a normal reading stays silent; the pid shows
// that none of them restarts the server.
TEST_F(Downgrade, WarningNormalAndPromotion) {
  ram_gb_ = 40.9;  // the RAM choice is Big (min 32 GB)
  start("a");
  publish(SystemHealth::Warning, 150);
  EXPECT_EQ(next(), AgentEvent(agent::MemoryWarning{150, 512, 12.5}));
  publish(SystemHealth::Normal);
  EXPECT_EQ(next(500ms), std::nullopt);
  publish(SystemHealth::PromotionAvailable);
  EXPECT_EQ(next(), AgentEvent(agent::PromotionAvailable{"Big"}));
  EXPECT_EQ(running_pid(), first_pid_);
}

TEST_F(Downgrade, NoPromotionWhenTheRamChoiceIsRunning) {
  // 20 GB is below Big's 32 but covers the 16 of the Default tier, where A is listed first.
  ram_gb_ = 20;  // the RAM choice is Default A
  start("a");
  publish(SystemHealth::PromotionAvailable);
  EXPECT_EQ(next(500ms), std::nullopt);
}

}  // namespace
}  // namespace fennowl::orchestrator
