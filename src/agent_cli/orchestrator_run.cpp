// The session entry (`run`) and local mode: the agent's own llama-server.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/config.h"
#include "base/paths.h"
#include "hw.h"
#include "base/logging.h"
#include "agent_cli/orchestrator.h"
#include "agent_cli/orchestrator_internal.h"
#include "agent_cli/server.h"
#include "agent_cli/server_config.h"
#include "agent/settings.h"
#include "agent/system_prompt.h"
#include "base/utf8_text.h"
#include "gguf_file.h"

namespace fennowl::orchestrator {

namespace fs = std::filesystem;

// --- shared pieces of the modes -------------------------------------------

void append_new_routes(std::vector<ModelRoute>& routes, const std::vector<ModelRoute>& found) {
  for (const auto& route : found) {
    bool listed = false;
    // The port alone tells servers apart, and the check runs against the growing list, so a repeat
    // within `found` is dropped too. With 8080 listed and 8081, 8081, 8080 found, just one route
    // is added, and the entry listed first keeps its place.
    for (const auto& r : routes) listed = listed || r.port == route.port;
    if (!listed) routes.push_back(route);
  }
}

std::optional<std::string> available_models_line(const std::vector<ModelRoute>& routes) {
  // A lone route is no choice, so there is no line for it. Two routes give "Available models: A
  // (x), B (y)" with a line end, in list order.
  if (routes.size() < 2) return std::nullopt;
  std::string line = "Available models: ";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) line += ", ";
    line += fmt::format("{} ({})", routes[i].name, routes[i].alias);
  }
  line += "\n";
  return line;
}

std::string project_name(const fs::path& project) {
  std::string name = project.filename().string();
  // For "/work/app/" the filename is empty and the parent path is "/work/app", which gives "app".
  // For "/" both steps yield nothing and the fallback below applies.
  if (name.empty()) name = project.parent_path().filename().string();  // a path ending in "/"
  if (name.empty() || !utf8_text::is_valid(name)) return "project";
  return name;
}

namespace detail {

void say(std::FILE* out, std::string_view text) {
  // Empty text still flushes the stream. Write errors are ignored, since a failed status line must
  // not end a session.
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

std::vector<skills::SkillDef> session_skills(const fs::path& project) {
  // Without a home folder there are only the project's skills.
  fs::path global;
  if (auto home = paths::fennowl_home()) global = skills::global_skills_dir(*home);
  return skills::discover_skills(global, project);
}

rt::Task<void> publish_routes(std::vector<ModelRoute>& routes, model_manifest::Manifest manifest,
                              std::uint16_t base_port) {
  auto siblings = co_await discover_sibling_servers(base_port, std::move(manifest));
  // Merged before the line is built, so the count includes the routes the caller had already
  // listed, and those win over a sibling on the same port.
  append_new_routes(routes, siblings);
  if (auto line = available_models_line(routes)) say(stdout, *line);
}

agent::AgentOptions agent_options(const RunSettings& settings, const std::string& url,
                                  const std::string& system_prompt, std::uint32_t ctx_size) {
  agent::AgentOptions o;
  o.api_url = url;
  o.project_dir = settings.cli.project;
  o.ctx_size = ctx_size;
  o.system_prompt = system_prompt;
  o.settings = settings.cli.agent;
  o.headers = settings.auth_headers;
  return o;
}

PromptRun prompt_run(const RunSettings& settings, const std::string& url, const std::string& system_prompt,
                     std::uint32_t ctx_size, std::vector<ModelRoute> routes) {
  PromptRun run;
  run.agent = agent_options(settings, url, system_prompt, ctx_size);
  // Set on top of the options shared with interactive sessions, which leave the field at its
  // default.
  run.agent.step_mode = settings.json();
  run.prompt = settings.cli.prompt.value_or("");
  run.routes = std::move(routes);
  run.load_session = settings.cli.load_session;
  return run;
}

}  // namespace detail

using detail::say;

namespace {

// The agent's context budget for a server that did not say what it runs with.
constexpr std::uint32_t kUnknownContextSize = 4096;

// Whether `url` names this machine (a loopback address or "localhost"): the
// app's own model server, say, rather than a remote service.
bool is_loopback_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = url.substr(scheme + 3);
  // The path, query and fragment go first, so that an "@" or ":" inside them is not taken for part
  // of the authority.
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // A bracketed IPv6 host is settled before the port is cut, because its own colons would end it
  // early. Without a closing bracket, npos + 1 wraps to 0 and the empty text compares unequal.
  if (host.starts_with("[")) return host.substr(0, host.find(']') + 1) == "[::1]";
  host = host.substr(0, host.find(':'));
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower.starts_with("127.");
}

}  // namespace

// --- run ------------------------------------------------------------------

rt::Task<Result<int>> run(RunSettings settings, RunOptions options) {
  (void)logging::init(logging::log_dir());  // running without the log is fine
  logging::log("orchestrator", logging::Level::Info, "Fennowl starting");

  // Must precede both modes: each asks the process settings for the debug flag when it decides
  // whether to record the model's name.
  if (settings.cli.debug) settings::process().set_debug(true);

  // A given URL takes precedence over a model file: no server is started then, and `cli.model` is
  // not looked at here.
  if (settings.cli.api_url) {
    say(stdout, fmt::format("Connecting to {} API: {}\n", is_loopback_url(*settings.cli.api_url) ? "local" : "remote",
                            *settings.cli.api_url));
    co_return co_await run_remote(settings, *settings.cli.api_url, options);
  }
  co_return co_await run_local(settings, options);
}

// --- local mode -----------------------------------------------------------

rt::Task<Result<int>> run_local(RunSettings settings, RunOptions /*options*/) {
  // `settings` is a by-value parameter kept in the coroutine frame, so this reference stays valid
  // across every co_await below.
  const Cli& cli = settings.cli;
  auto hardware = hw::detect();
  if (!hardware) co_return std::move(hardware).error().context("Hardware detection failed");
  say(stdout, fmt::format("Hardware: {}\n", *hardware));

  // Selection goes by total memory in whole GiB.
  const double total = hardware->total_ram_gb;
  // Fractions are dropped: 15.6 becomes 15. The bounds are tested first because converting a
  // double outside the integer's range is undefined behaviour.
  const auto ram_gb = total <= 0 ? 0U : total >= 4294967295.0 ? 4294967295U : static_cast<std::uint32_t>(total);

  // A model file of the user's own needs no manifest: its settings are the
  // manifest's model for this machine where there is one, llama-server's
  // defaults otherwise.
  std::optional<model_manifest::Manifest> manifest;
  // Stays null only for a user's own file, when no manifest is found or none of its models fits.
  // Later uses therefore need a null check.
  const model_manifest::ModelDef* model = nullptr;
  fs::path model_file;
  if (!cli.model) {
    auto found_manifest = model_manifest::find_manifest();
    if (!found_manifest) co_return std::move(found_manifest).error().context("Failed to load model manifest");
    manifest = std::move(*found_manifest);
    model = manifest->select_initial_model(ram_gb);
    if (!model) co_return Error("No model fits this machine's available RAM");
    auto found = find_model_file(*model);
    FENNOWL_CO_TRY(found);
    model_file = std::move(*found);
    say(stdout, fmt::format("Model: {} {} ({:.1f} GiB) \u2713\n", model->name, model->quant,
                            static_cast<double>(model->size_bytes) / (1024.0 * 1024.0 * 1024.0)));
  } else {
    std::error_code ec;
    // The path itself is examined without following a link, so a dangling link counts as existing
    // here and goes on to the next check.
    const auto status = fs::symlink_status(*cli.model, ec);
    if (ec || !fs::exists(status)) co_return Error(fmt::format("Model file not found: {}", cli.model->string()));
    if (auto why = gguf_file::problem(*cli.model)) co_return Error(std::move(*why));
    if (auto found_manifest = model_manifest::find_manifest()) {
      manifest = std::move(*found_manifest);
      model = manifest->select_initial_model(ram_gb);
    }
    model_file = *cli.model;
    say(stdout, fmt::format("Model: {} (user-provided)\n", cli.model->string()));
  }

  auto config = model ? config::ServerConfig::from_model_def(model_file, cli.port, *model)
                      : config::ServerConfig::for_model_file(model_file, cli.port, cli.ctx_size.value_or(0));
  // The flag only fills a gap: a speculative type already in the configuration keeps its own
  // settings.
  if (cli.enable_mtp && !config.spec_type) {
    config.spec_type = "draft-mtp";
    config.spec_draft_n_max = 2;
  }
  // Applied last so that the user's size also replaces the one from a manifest entry. The agent's
  // budget is copied after it, to match what the server is started with.
  if (cli.ctx_size) config.ctx_size = *cli.ctx_size;
  std::uint32_t ctx_size = config.ctx_size;

  if (!cli.llama_server) co_return Error("llama-server path not resolved");
  auto server = std::make_unique<server::ServerManager>(config, *cli.llama_server, logging::log_dir());
  server->set_child_env(settings::process().child_env());
  say(stdout, "Starting llama-server...\n");
  if (auto started = co_await server->start(); !started) {
    // Dropping the manager kills a child that is still running.
    co_return std::move(started).error().context("Failed to start llama-server");
  }
  say(stdout, "\u2713 Health check: ok\n");

  const std::string server_url = fmt::format("http://127.0.0.1:{}", cli.port);
  // Without a manifest entry the server says what context it runs with (the
  // model's own when none was asked for).
  if (!model) {
    // The server's answer wins over the requested size. If it gives none, a requested 8192 stays
    // 8192, and a size of 0 becomes 4096.
    if (auto served = co_await server::served_context_size(server_url, std::chrono::seconds(5)))
      ctx_size = *served;
    else if (ctx_size == 0)
      ctx_size = kUnknownContextSize;
  }
  const std::string model_name = model ? model->name : model_file.filename().string();
  const std::string model_text = model ? fmt::format("{} {}", model->name, model->quant) : model_name;
  std::vector<ModelRoute> routes;
  // Our own server is listed before the search, so it comes first. A model without a manifest
  // entry takes the default tier's alias and the id "user-model".
  routes.push_back(ModelRoute{std::string(alias_for_tier(model ? model->tier : model_manifest::ModelTier::Default)),
                              model_name, model ? model->id : std::string("user-model"), server_url, cli.port});
  if (manifest) co_await detail::publish_routes(routes, *manifest, cli.port);

  auto skills = detail::session_skills(cli.project);
  const std::string system_prompt = assemble_system_prompt(
      local_prompt(model_text, hardware->cpu, hardware->total_ram_gb,
                   platform_name(), cli.agent.bash_timeout),
      skills::skills_prompt_section(skills), cli.system_prompt_append);

  if (cli.prompt) {
    if (cli.prompt->starts_with('/')) {
      say(stderr, kInteractiveOnly);
      // The server is already up when the prompt is checked, so this early exit has to stop it as
      // well.
      co_await server->stop();
      co_return kExitReported;
    }
    PromptRun run = detail::prompt_run(settings, server_url, system_prompt, ctx_size, std::move(routes));
    // The result is held, not returned at once, so that an error cannot skip the stop below.
    auto result = co_await run_prompt(std::move(run));
    // Stopped on every outcome, a session file that failed to load included.
    co_await server->stop();
    co_return result;
  }

  InteractiveSession session;
  session.agent = detail::agent_options(settings, server_url, system_prompt, ctx_size);
  session.skills = std::move(skills);
  session.project_name = project_name(cli.project);
  session.current_model = std::make_shared<CurrentModelCell>(model_name);
  if (settings::process().debug()) settings::process().set_model(model_name);
  session.routes = std::move(routes);
  if (cli.model) session.served_model = cli.model->string();
  session.load_session = cli.load_session;
  // Ownership moves to the session, and `server` is null from here on. A set server is also what
  // makes run_interactive start the memory monitor and the model swap task, and stop the server
  // after a normal end.
  session.server = std::move(server);
  session.manifest = std::move(manifest);
  session.running_model_id = model ? model->id : std::string();
  session.total_ram_gb = hardware->total_ram_gb;
  session.port = cli.port;
  session.enable_mtp = cli.enable_mtp;
  auto status = co_await run_interactive(session);
  FENNOWL_CO_TRY(status);
  co_return 0;
}

}  // namespace fennowl::orchestrator
