// The interactive session of the terminal interface: the channels between
// the terminal and the agent task, the tasks of local mode (memory monitor,
// model downgrade) and the shutdown.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_cli/agent_task.h"
#include "agent_cli/downgrade.h"
#include "agent/event_channel.h"
#include "base/logging.h"
#include "agent_cli/memory_ffi.h"
#include "agent_cli/memory_monitor.h"
#include "agent_cli/orchestrator.h"
#include "agent_cli/tui_run.h"
#include "base/watch.h"
#include "hw.h"

// GCC 12 mistakes the coroutine frame's own operator new/delete pair for a
// mismatch in large coroutines (a false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace fennowl::orchestrator {

namespace asio = rt::asio;

namespace {

logging::Level log_level(memory_monitor::LogLevel level) {
  return level == memory_monitor::LogLevel::Warn ? logging::Level::Warn : logging::Level::Info;
}

}  // namespace

rt::Task<Status> run_interactive(InteractiveSession& session) {
  auto ex = co_await asio::this_coro::executor;
  auto [event_tx, event_rx] = agent::make_event_channel(agent::kEventChannelCapacity);
  auto [command_tx, command_rx] = make_command_channel(kCommandChannelCapacity);

  std::shared_ptr<SharedServer> server;
  rt::SpawnedTask downgrade;
  rt::SpawnedTask monitor;
  if (session.server) {
    server = std::make_shared<SharedServer>(std::move(session.server));

    Watch<std::optional<memory_monitor::HealthEvent>>::Sender health_tx(std::nullopt);
    Watch<std::optional<double>>::Sender speed_tx(std::nullopt);
    session.agent.token_rate_tx = speed_tx;

    auto pressure = memory_ffi::platform::start_pressure_listener(ex, [](std::string text) {
      logging::log(memory_monitor::kLogSource, logging::Level::Warn, text);
    });
    memory_monitor::Options options;
    // The running model is the one chosen by RAM, so there is nothing to
    // promote to.
    options.promotion_allowed = false;
    options.log = [](memory_monitor::LogLevel level, const std::string& message, const nlohmann::json& data) {
      logging::log(memory_monitor::kLogSource, log_level(level), message, data);
    };

    ModelSwapTask swap{
        .health = health_tx.subscribe(ex),
        .events = event_tx,
        .manifest = session.manifest.value_or(model_manifest::Manifest{}),
        .server = server,
        .port = session.port,
        .enable_mtp = session.enable_mtp,
        .total_ram_gb = session.total_ram_gb,
        .current_id = session.running_model_id,
        .locate = {},
    };

    // The monitor runs for the rest of the session. It is stopped before the
    // runtime is torn down: its pressure source has a thread of its own that
    // must not outlive the coroutine it wakes.
    monitor = rt::spawn(ex, "memory monitor",
                        memory_monitor::run(std::move(health_tx), speed_tx.subscribe(ex), std::move(pressure),
                                            std::move(options)));
    downgrade = rt::spawn(ex, "model swap", model_swap_task(std::move(swap)));
  }

  AgentLoop loop{
      .agent = session.agent,
      .events = std::move(event_tx),
      .commands = std::move(command_rx),
      .current_model = session.current_model,
      .routes = session.routes,
      .load_session = session.load_session ? std::optional<std::string>(session.load_session->string()) : std::nullopt,
      .make_classifier = {},
      .classify_route_and_switch = {},
      .resolve_alias = {},
      .blocking = nullptr,
      .open_trace = true,
      .choices = {},
  };
  if (session.manifest) {
    std::vector<ModelRoute> known;
    // The models the app's setup window offers on this computer, no others.
    for (const auto* m : session.manifest->offered_models(hw::machine_ram_gb()))
      known.push_back(ModelRoute{std::string(alias_for_tier(m->tier)), m->name, m->id, std::string(), 0});
    loop.choices.manifest_models = std::move(known);
  }
  loop.choices.current = session.served_model;
  loop.choices.port = session.port;
  AgentTaskHandle agent_task = spawn_agent_loop(ex, std::move(loop));

  auto status = co_await tui::run(session.skills, event_rx, std::move(command_tx), session.project_name,
                                  session.current_model);
  monitor.stop();
  co_await monitor.wait();
  if (!status) {
    // The tasks are left running; the server goes when its last holder does.
    co_return status;
  }

  agent_task.abort();
  co_await agent_task.wait();
  downgrade.stop();
  if (server) {
    auto guard = co_await server->lock();
    co_await guard->stop();
  }
  if (auto failure = agent_task.failure())
    co_return Error("The agent task failed", rt::describe_exception(failure));
  co_return Status{};
}

}  // namespace fennowl::orchestrator
