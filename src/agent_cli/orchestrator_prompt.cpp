// One-shot prompt mode: one agent turn, rendered as it happens, then the end.
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent_cli/classifier.h"
#include "hw.h"
#include "agent_cli/orchestrator.h"
#include "agent_cli/orchestrator_internal.h"
#include "agent_cli/tui_json.h"
#include "agent_cli/tui_render.h"

namespace fennowl::orchestrator {

using detail::say;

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
  std::optional<classifier::Classifier> route_classifier;
  {
    auto load = [] { return classifier::Classifier::create(); };
    auto built = co_await rt::spawn_blocking(rt::Runtime::current_blocking(), std::move(load));
    if (built) route_classifier.emplace(std::move(*built));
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

  if (route_classifier)
    classify_route_and_switch(*route_classifier, run.prompt, run.routes, agent, nullptr, sink);

  auto status = co_await agent.process_message(run.prompt, sink);
  FENNOWL_CO_TRY(status);
  co_return 0;
}

}  // namespace fennowl::orchestrator
