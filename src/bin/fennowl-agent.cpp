// fennowl-agent: the terminal coding agent.
//
// Start-up: parse and check the command line, find the model server (the
// --api-url given, the desktop app's server announced in its port files, or
// a llama-server to start here) and run the session.
//
// Test hook: FENNOWL_TEST_REMOTE_HEALTH_DEADLINE_MS, when set to a number,
// replaces the 120-second wait for an attached server's health, so that tests
// of the waiting texts need not wait two minutes. Nothing else reads it.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent_cli/cli.h"
#include "base/error.h"
#include "base/paths.h"
#include "base/background_jobs.h"
#include "base/process.h"
#include "agent_cli/orchestrator.h"
#include "embeddings.h"
#include "port_discovery.h"
#include "base/runtime.h"
#include "agent_cli/server.h"
#include "agent/llm.h"
#include "agent/settings.h"
#include "agent/tools/bash.h"

namespace fennowl::orchestrator {
namespace {

void write_err(const std::string& text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

std::optional<std::chrono::milliseconds> millis_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (text->empty() || ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return std::chrono::milliseconds(v);
}

rt::Task<Result<int>> start_up(RunSettings settings, RunOptions options) {
  if (!settings.cli.api_url) {
    // Only without --api-url (and so without --provider): the desktop app's
    // server, if one of its announced ports answers.
    auto ports = port_discovery::candidate_ports();
    if (ports && !ports->empty()) {
      if (auto base = co_await find_desktop_app(*ports)) {
        std::string line = fmt::format("Auto-discovered Fennowl.app at {}\n", *base);
        (void)std::fwrite(line.data(), 1, line.size(), stdout);
        (void)std::fflush(stdout);
        settings.cli.api_url = std::move(*base);
        settings.auth_headers.clear();
      }
    }
  }
  if (!settings.cli.api_url) {
    auto program = find_llama_server(settings.cli.llama_server);
    if (!program) {
      write_err(program.error().message() + "\n");
      co_return kExitReported;
    }
    settings.cli.llama_server = std::move(*program);
    settings.auth_headers.clear();
  }
  co_return co_await run(settings, options);
}

// Threads of the runtime, sized to what the mode runs at once. A one-shot
// prompt runs one turn: two workers, and a blocking pool that loads and then
// runs the route classifier one step after the other. An interactive session
// adds the terminal and the agent task (and, in local mode, the memory
// monitor and the model downgrade); its blocking pool holds the line reader
// for as long as the prompt waits, the classifier's load and classification,
// and the memory samples.
struct RuntimeThreads {
  unsigned workers;
  unsigned blocking;
};

RuntimeThreads runtime_threads(const Cli& cli) {
  if (cli.prompt) return {2, 2};
  return {3, 4};
}

// block_on needs a default-constructible result, so the outcome goes to `out`.
rt::Task<void> start_up_into(RunSettings settings, RunOptions options, std::optional<Result<int>>* out) {
  out->emplace(co_await start_up(std::move(settings), options));
}

int entry(int argc, char** argv) {
  (void)settings::process();  // the environment is read before any thread starts
  // The route classifier opens ONNX Runtime; its telemetry is switched off
  // here, while the process has one thread.
  embeddings::switch_off_runtime_telemetry();
  // SIGINT, SIGTERM and SIGHUP kill every command and server we started
  // before the program ends.
  process::install_termination_handlers();
  // In debug mode the display name follows every model switch.
  orchestrator::set_model_switch_observer([](const std::string& name) {
    if (settings::process().debug()) settings::process().set_model(name);
  });

  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return emit(*exit);
  const Cli& cli = std::get<Cli>(parsed);

  const EnvSnapshot env(env::all());
  auto checked = check_startup(cli, env);
  if (auto* failure = std::get_if<StartupFailure>(&checked)) {
    write_err(failure->message + "\n");
    return failure->exit_status;
  }
  // The user data folder (session traces, skills) lives under HOME; without
  // it nothing can run, and the bash gate would misjudge "~".
  if (!paths::home()) {
    write_err(Error("$HOME environment variable must be set").report() + "\n");
    return 1;
  }
  RunSettings settings = std::move(std::get<RunSettings>(checked));
  if (auto notice = settings.provider_notice()) {
    std::string line = *notice + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
  }

  RunOptions options;
  if (auto deadline = millis_from(env.get("FENNOWL_TEST_REMOTE_HEALTH_DEADLINE_MS")))
    options.remote_health_deadline = *deadline;

  std::optional<rt::Runtime> runtime;
  try {
    const RuntimeThreads threads = runtime_threads(settings.cli);
    runtime.emplace(threads.workers, threads.blocking);
  } catch (const std::exception&) {
    write_err("Failed building the Runtime\n");
    return 1;
  }

  std::optional<Result<int>> result;
  runtime->block_on(start_up_into(std::move(settings), options, &result));
  // The copy of the last request is written on the blocking pool: it lands
  // before the pool goes.
  llm::wait_for_debug_request_copies();
  runtime->shutdown();
  // Background jobs of the session's commands end with it.
  tools::bash::end_background_jobs();
  if (!*result) {
    write_err(result->error().report() + "\n");
    return 1;
  }
  return **result;
}

}  // namespace
}  // namespace fennowl::orchestrator

int main(int argc, char** argv) {
  // The agent holds the keys of its environment: nothing else of the user
  // (its commands included) may read its environment or memory.
  (void)fennowl::process::keep_memory_private();
  // What its commands leave running, even in a session of its own, stays
  // below the agent and ends with it.
  fennowl::process::become_subreaper();
  return fennowl::orchestrator::entry(argc, argv);
}
