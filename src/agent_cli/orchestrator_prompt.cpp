// One-shot prompt mode: one agent turn, rendered as it happens, then the end.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agent/agent.h"
#include "base/process.h"
#include "agent_cli/classifier.h"
#include "hw.h"
#include "agent_cli/orchestrator.h"
#include "agent_cli/orchestrator_internal.h"
#include "agent_cli/tui_json.h"
#include "agent_cli/tui_render.h"

namespace fennowl::orchestrator {

using detail::say;

namespace {

rt::Task<Status> prompt_turn(agent::Agent& agent, std::string prompt, const agent::EventSink& sink) {
  co_return co_await agent.process_message(std::move(prompt), sink);
}

// The next termination signal. It is kept in `caught` before the turn is
// abandoned, so that what the abandoned turn still reports is not shown,
// and so that it is not lost when the turn ends first: this task may take
// the signal just as it is cancelled, and its result is dropped then.
rt::Task<int> interruption(process::TerminationWatch& watch, std::shared_ptr<std::atomic<int>> caught) {
  const int sig = co_await watch.next();
  caught->store(sig);
  co_return sig;
}

}  // namespace

rt::Task<Result<int>> run_prompt(PromptRun run) {
  agent::Agent agent(run.agent);

  if (run.load_session) {
    const std::string path = run.load_session->string();
    auto loaded = agent.load_session(path);
    if (!loaded) {
      say(stderr, fmt::format("Failed to load session {}: {:#}\n", path, loaded.error()));
      co_return kExitReported;
    }
    // Printed as text before any JSON line.
    say(stdout, fmt::format("Loaded {} messages from session trace {}\n", *loaded, path));
  }

  // The route classifier loads on a blocking worker; when it cannot be
  // built the prompt stays on the current model, silently.
  std::shared_ptr<const classifier::Classifier> route_classifier;
  {
    auto load = [] { return classifier::Classifier::create(); };
    auto built = co_await rt::spawn_blocking(rt::Runtime::current_blocking(), std::move(load));
    if (built) route_classifier = std::make_shared<const classifier::Classifier>(std::move(*built));
  }

  agent::EventSink sink;
  if (run.json()) {
    if (auto hardware = hw::detect()) {
      tui::json_hw_info(hardware->cpu, hardware->total_ram_gb - hardware->available_ram_gb, "remote",
                        hardware->total_ram_gb);
    }
    tui::json_system_prompt(run.agent.system_prompt);
    sink = tui::json_lines_sink();
  } else {
    sink = tui::printing_sink(stdout, tui::RenderSettings::from_env());
  }

  if (route_classifier) {
    co_await classify_route_and_switch_blocking(rt::Runtime::current_blocking(), route_classifier, run.prompt,
                                                run.routes, agent, nullptr, sink);
  }

  // SIGINT, SIGTERM or SIGHUP during the turn (the running command is
  // already killed by then) abandons the turn and ends the run with an
  // error after the closing event.
  // Watched from here on: the two tasks below start one after the other,
  // and a signal that came before the second one begins must still
  // interrupt the turn rather than end the program.
  process::TerminationWatch watch;
  auto caught = std::make_shared<std::atomic<int>>(0);  // the signal the watching task took
  // The signal handler kills the command before the watching task hears of
  // the signal: the turn may go on meanwhile (the killed command's output,
  // the model's next answer) and even end first. Nothing it reports after
  // the signal is shown, and the run ends interrupted all the same.
  const agent::EventSink turn_sink = [sink, caught](agent::AgentEvent ev) {
    if (caught->load() == 0 && !process::terminating()) sink(std::move(ev));
  };
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (prompt_turn(agent, run.prompt, turn_sink) || interruption(watch, caught));
  if (outcome.index() == 0 && process::terminating()) {
    // The turn ended first. Both branches have ended by now: the watching
    // task either took the signal (and lost the race) or never will.
    int sig = caught->load();
    if (sig == 0) sig = co_await watch.next();
    outcome.emplace<1>(sig);
  }
  if (outcome.index() == 1) {
    sink(agent::Done{});
    const char* name = process::signal_name(std::get<1>(outcome));
    co_return Error(fmt::format("Interrupted by {}", name ? name : "a signal"));
  }
  FENNOWL_CO_TRY(std::get<0>(outcome));
  co_return 0;
}

}  // namespace fennowl::orchestrator
