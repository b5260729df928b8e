// The interactive session of the terminal interface: the channels between
// the terminal and the agent task, the tasks of local mode (memory monitor,
// model downgrade) and the shutdown.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent_cli/agent_task.h"
#include "agent_cli/downgrade.h"
#include "agent/event_channel.h"
#include "base/logging.h"
#include "agent_cli/memory_ffi.h"
#include "agent_cli/memory_monitor.h"
#include "agent_cli/orchestrator.h"
#include "agent_cli/tui_run.h"
#include "base/watch.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace fennowl::orchestrator {

namespace asio = rt::asio;

namespace {

// Runs `task` until it ends or `stop` is notified; then notifies `ended`.
rt::Task<void> until_stopped(rt::Task<void> task, std::shared_ptr<fennowl::detail::WakeSignal> stop,
                             std::shared_ptr<fennowl::detail::WakeSignal> ended = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  auto stopped = stop->wait();
  (void)co_await (std::move(task) || std::move(stopped));
  if (ended) ended->notify();
}

logging::Level log_level(memory_monitor::LogLevel level) {
  return level == memory_monitor::LogLevel::Warn ? logging::Level::Warn : logging::Level::Info;
}

}  // namespace

rt::Task<Status> run_interactive(InteractiveSession& session) {
  auto ex = co_await asio::this_coro::executor;
  auto [event_tx, event_rx] = agent::make_event_channel(agent::kEventChannelCapacity);
  auto [command_tx, command_rx] = make_command_channel(kCommandChannelCapacity);

  std::shared_ptr<SharedServer> server;
  std::shared_ptr<fennowl::detail::WakeSignal> stop_downgrade;
  std::shared_ptr<fennowl::detail::WakeSignal> stop_monitor;
  std::shared_ptr<fennowl::detail::WakeSignal> monitor_ended;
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
    stop_monitor = std::make_shared<fennowl::detail::WakeSignal>(ex);
    monitor_ended = std::make_shared<fennowl::detail::WakeSignal>(ex);
    auto monitor = until_stopped(memory_monitor::run(std::move(health_tx), speed_tx.subscribe(ex),
                                                     std::move(pressure), std::move(options)),
                                 stop_monitor, monitor_ended);
    asio::co_spawn(ex, std::move(monitor), asio::detached);

    stop_downgrade = std::make_shared<fennowl::detail::WakeSignal>(ex);
    auto downgrade = until_stopped(model_swap_task(std::move(swap)), stop_downgrade);
    asio::co_spawn(ex, std::move(downgrade), asio::detached);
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
  };
  AgentTaskHandle agent_task = spawn_agent_loop(ex, std::move(loop));

  auto status = co_await tui::run(session.skills, event_rx, std::move(command_tx), session.project_name,
                                  session.current_model);
  if (stop_monitor) {
    stop_monitor->notify();
    co_await monitor_ended->wait();
  }
  if (!status) {
    // The tasks are left running; the server goes when its last holder does.
    co_return status;
  }

  agent_task.abort();
  co_await agent_task.wait();
  if (stop_downgrade) stop_downgrade->notify();
  if (server) {
    auto guard = co_await server->lock();
    co_await guard->stop();
  }
  co_return Status{};
}

}  // namespace fennowl::orchestrator
