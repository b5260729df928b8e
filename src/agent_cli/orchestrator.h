// Orchestration of one fennowl-agent session: where the model server is
// (attached to a running one, or a llama-server started here), the system
// prompt, the model routes, and the front end that runs the conversation
// (a single prompt, or the interactive terminal).
//
// The modes never end the process themselves: a run that stops after a
// message it printed on its own (a refused slash command, a session file
// that cannot be loaded) returns the exit status to use, and everything it
// started is stopped first.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent_cli/cli.h"
#include "base/error.h"
#include "agent/llm.h"
#include "agent_cli/current_model.h"
#include "model_manifest.h"
#include "agent_cli/model_routes.h"
#include "base/runtime.h"
#include "agent_cli/server.h"
#include "agent/skills.h"

namespace fennowl::orchestrator {

// --- model routes ---------------------------------------------------------

// tiny -> "XS", small -> "S", default -> "M", large -> "L".
inline std::string_view alias_for_tier(model_manifest::ModelTier tier) { return tier_alias(tier); }

// Appends each route of `found` whose port differs from the port of every
// route already in `routes` (the first one listed wins).
void append_new_routes(std::vector<ModelRoute>& routes, const std::vector<ModelRoute>& found);

// "Available models: {name} ({alias}), ...\n" when there is more than one
// route, else nothing.
std::optional<std::string> available_models_line(const std::vector<ModelRoute>& routes);

using fennowl::CurrentModel;
using fennowl::CurrentModelCell;

// --- the modes ------------------------------------------------------------

// Waits and time-outs of the modes; the defaults are the product's values.
struct RunOptions {
  // Whole wait for an attached server's health.
  std::chrono::milliseconds remote_health_deadline{120'000};
  // Between two health requests of that wait.
  std::chrono::milliseconds remote_poll_interval{500};
};

// The exit status of a run that stopped after printing its own message.
inline constexpr int kExitReported = 1;

// Every session goes through here: opens the engine log, turns debug output
// on for `--debug`, then runs attached mode when an API URL is known, else
// local mode. Returns the exit status (0 for a completed run) or the error
// the entry point reports.
rt::Task<Result<int>> run(RunSettings settings, RunOptions options = {});

// Local mode: measures the machine, picks the model, starts llama-server
// (`settings.llama_server` is the program already found) and runs the front
// end against it; the server is stopped before returning.
rt::Task<Result<int>> run_local(RunSettings settings, RunOptions options);

// Attached mode against `url`, a server this program did not start. A cloud
// API (the resolved provider is not local) is neither health-checked nor
// asked which manifest model it runs.
rt::Task<Result<int>> run_remote(RunSettings settings, std::string url, RunOptions options);

// Returns once GET {url}/health answers 2xx. When the first request does not,
// "Waiting for remote server to be ready..." goes to standard error, then a
// progress line on every tenth retry, until `deadline` has passed.
rt::Task<Status> wait_for_remote_health(std::string url,
                                        std::chrono::milliseconds deadline = std::chrono::milliseconds(120'000),
                                        std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));

// The manifest model a server runs, found in its GET /v1/models answer.
struct IdentifiedModel {
  std::string id;
  std::string name;
  model_manifest::ModelTier tier = model_manifest::ModelTier::Default;
  friend bool operator==(const IdentifiedModel&, const IdentifiedModel&) = default;
};

// The first manifest model (in manifest order) whose file name occurs in
// `body`, or nullptr.
const model_manifest::ModelDef* match_model_in_body(std::string_view body, const model_manifest::Manifest& manifest);

// The id of the first model a /v1/models body lists ("data"[0]."id"), or
// nothing when the body is not such a list.
std::optional<std::string> served_model_id(std::string_view body);

// The name of the model a server's GET /v1/models answer lists first: the
// last path component of its id (servers list a model file by its path),
// control characters removed, at most 64 characters; none when the body
// lists no such model.
std::optional<std::string> served_model_name(std::string_view body);

// Asks {url}/v1/models (2 s, with `headers`) and matches the body against the
// manifest; nothing when there is no manifest, the request fails or nothing
// matches.
// `manifest` (may be null) belongs to the caller, which awaits the call at
// once.
rt::Task<std::optional<IdentifiedModel>> identify_server_model(std::string url, const model_manifest::Manifest* manifest,
                                                               llm::HeaderMap headers);

// The port for sibling discovery: the text after the URL's last ":", trailing
// "/" removed, as a decimal port; 8787 when there is none.
std::uint16_t discovery_port(std::string_view url);

// The effective context size of attached mode: the override, else the
// manifest's default model's, else 200000.
std::uint32_t attached_context_size(const std::optional<std::uint32_t>& override_size,
                                    const model_manifest::Manifest* manifest);

// --- one-shot prompt ------------------------------------------------------

struct PromptRun {
  // The agent's settings. Step mode is on exactly for the JSON-lines output:
  // step events belong to that stream only.
  agent::AgentOptions agent;
  std::string prompt;
  std::vector<ModelRoute> routes;
  std::optional<std::filesystem::path> load_session;

  bool json() const { return agent.step_mode; }
};

// Runs the prompt as one agent turn, rendering each event as it comes
// (terminal text, or JSON lines with a hardware and a system-prompt line
// first). Returns 0 when the turn completes, kExitReported when the session
// file could not be loaded (the message is printed), or the turn's error.
rt::Task<Result<int>> run_prompt(PromptRun run);

// The message refusing a slash command in a one-shot prompt.
inline constexpr std::string_view kInteractiveOnly = "Commands are only available in interactive mode.\n";

// --- interactive session --------------------------------------------------

// What an interactive session needs from the mode that set it up.
struct InteractiveSession {
  // The agent's settings: server URL, project, effective context size,
  // request model name, system prompt, tool limits, headers.
  agent::AgentOptions agent;
  std::vector<skills::SkillDef> skills;
  std::string project_name;
  CurrentModel current_model;
  std::vector<ModelRoute> routes;
  // What the own server runs when no route names it, or the model file given
  // on the command line: "/model" shows it.
  std::string served_model;
  std::optional<std::filesystem::path> load_session;
  // Local mode only: the running llama-server (null when attached), with
  // what a restart on another model needs.
  std::unique_ptr<server::ServerManager> server;
  std::optional<model_manifest::Manifest> manifest;
  std::string running_model_id;
  double total_ram_gb = 0;
  std::uint16_t port = 0;
  bool enable_mtp = false;
};

// Runs the interactive terminal until the user leaves. In local mode it stops
// the server at a normal end.
// The session belongs to the caller, which awaits the call at once.
rt::Task<Status> run_interactive(InteractiveSession& session);

// The last component of the project folder when it is valid UTF-8, else
// "project".
std::string project_name(const std::filesystem::path& project);

// --- desktop app ------------------------------------------------------------

// Probes GET http://127.0.0.1:{port}/health for each port in turn (one
// request each, `timeout`); the base URL of the first that answers 2xx.
rt::Task<std::optional<std::string>> find_desktop_app(std::vector<std::uint16_t> ports,
                                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace fennowl::orchestrator
