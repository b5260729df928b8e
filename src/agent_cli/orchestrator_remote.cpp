// Attached mode: a session against a chat-completions server this program
// did not start, and the search for the desktop app's server.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/utf8_text.h"
#include "net/health.h"
#include "net/http_client.h"
#include "net/url_text.h"
#include "agent_cli/orchestrator.h"
#include "agent_cli/orchestrator_internal.h"
#include "agent_cli/server.h"
#include "agent/settings.h"
#include "agent/system_prompt.h"
#include "provider.h"

namespace fennowl::orchestrator {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::say;

namespace {

constexpr std::chrono::milliseconds kRequestTimeout = 2s;
constexpr std::uint32_t kFallbackContextSize = 200000;
constexpr std::uint16_t kDefaultPort = 8787;

}  // namespace

rt::Task<Status> wait_for_remote_health(std::string url, std::chrono::milliseconds deadline_after,
                                        std::chrono::milliseconds poll_interval) {
  // The first failed probe announces the wait; then a progress line every
  // ten retries (the seconds count retries, not wall time).
  auto on_failure = [poll_interval](std::uint64_t retries) -> Status {
    if (retries == 0) {
      say(stderr, "Waiting for remote server to be ready...\n");
    } else if (retries % 10 == 0) {
      const auto secs = retries * static_cast<std::uint64_t>(poll_interval.count()) / 1000;
      say(stderr, fmt::format("  waiting for remote server... ({}s)\n", secs));
    }
    return {};
  };
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  Status st = co_await health::wait_healthy(url, deadline, kRequestTimeout, poll_interval, on_failure);
  if (!st && st.error().is(ErrorKind::timeout)) {
    co_return Error(fmt::format(
        "Remote server at {} did not become healthy within {}s.\nMake sure the server is running and the model "
        "has finished loading.",
        url, std::chrono::duration_cast<std::chrono::seconds>(deadline_after).count()));
  }
  co_return st;
}

const model_manifest::ModelDef* match_model_in_body(std::string_view body, const model_manifest::Manifest& manifest) {
  for (const auto& m : manifest.models)
    if (body.find(m.filename) != std::string_view::npos) return &m;
  return nullptr;
}

namespace {

// The /v1/models answer's body, whatever its status; nothing when the
// request fails.
rt::Task<std::optional<std::string>> models_body(const std::string& url, const llm::HeaderMap& headers) {
  http::Headers request_headers(headers.begin(), headers.end());
  auto r = co_await http::http_get(http::join_url(url, "/v1/models"), std::move(request_headers), kRequestTimeout);
  if (!r) co_return std::nullopt;
  co_return std::move(r->body);
}

std::optional<IdentifiedModel> identify_in_body(const std::optional<std::string>& body,
                                                const model_manifest::Manifest* manifest) {
  if (!body || !manifest) return std::nullopt;
  const auto* m = match_model_in_body(*body, *manifest);
  if (!m) return std::nullopt;
  return IdentifiedModel{m->id, m->name, m->tier};
}

}  // namespace

std::optional<std::string> served_model_id(std::string_view body) {
  json_reader::Options options;
  options.max_depth = 16;
  options.huge_numbers_as_infinity = true;
  auto parsed = json_reader::parse(body, [](json_reader::Reader& r) { return r.value(); }, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) return std::nullopt;
  const auto id = (*data)[0].find("id");
  if (id == (*data)[0].end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::string> served_model_name(std::string_view body) {
  const auto id = served_model_id(body);
  if (!id) return std::nullopt;
  std::string_view text = *id;
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::string name;
  for (const char32_t c : utf8_text::to_code_points(utf8_text::to_lossy(text)))
    if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0)) utf8_text::append(name, c);
  name = std::string(utf8_text::trim(utf8_text::prefix_chars(name, 64)));
  if (name.empty()) return std::nullopt;
  return name;
}

rt::Task<std::optional<IdentifiedModel>> identify_server_model(std::string url, const model_manifest::Manifest* manifest,
                                                               llm::HeaderMap headers) {
  // The body counts whatever the status.
  co_return identify_in_body(co_await models_body(url, headers), manifest);
}

std::uint16_t discovery_port(std::string_view url) {
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return kDefaultPort;
  std::string_view text = url.substr(colon + 1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultPort;
  return port;
}

std::uint32_t attached_context_size(const std::optional<std::uint32_t>& override_size,
                                    const model_manifest::Manifest* manifest) {
  if (override_size) return *override_size;
  if (manifest) {
    if (auto def = manifest->default_model()) return (*def)->ctx_size;
  }
  return kFallbackContextSize;
}

rt::Task<Result<int>> run_remote(RunSettings settings, std::string url, RunOptions options) {
  // Cloud APIs serve no /health (the wait could never end) and their model
  // lists never name a model file of the manifest: both steps are for model
  // servers of our own kind.
  const bool cloud = provider::resolve_provider(url, settings.provider) != provider::Provider::Local;
  if (!cloud) {
    if (auto health =
            co_await wait_for_remote_health(url, options.remote_health_deadline, options.remote_poll_interval);
        !health)
      co_return std::move(health).error();
  }

  // Without a manifest the session still runs: default context, no
  // identification, no siblings.
  std::optional<model_manifest::Manifest> manifest;
  if (auto found = model_manifest::find_manifest()) manifest = std::move(*found);
  const model_manifest::Manifest* manifest_ptr = manifest ? &*manifest : nullptr;

  std::uint32_t ctx_size = attached_context_size(settings.cli.ctx_size, manifest_ptr);
  // A model server of our kind may run with less than that (a model trained
  // for less, or started so): turns are measured against what it serves, so
  // that one it cannot hold is refused before it is sent.
  if (!cloud) {
    if (auto served = co_await server::served_context_size(url, std::chrono::seconds(5)); served && *served < ctx_size)
      ctx_size = *served;
  }
  auto skills = detail::session_skills(settings.cli.project);
  const std::string system_prompt = assemble_system_prompt(
      attached_prompt(settings.cli.agent.bash_timeout), skills::skills_prompt_section(skills),
      settings.cli.system_prompt_append);
  const std::uint16_t port = discovery_port(url);

  std::vector<ModelRoute> routes;
  // The prompt names the model in use: the manifest's name for it, else the
  // name the server gives it (a model file of the user's own, say), and
  // "remote" only when neither is known.
  std::string display_name = "remote";
  std::optional<IdentifiedModel> model;
  std::string served;
  std::optional<std::string> served_name;
  if (!cloud) {
    const auto body = co_await models_body(url, settings.auth_headers);
    model = identify_in_body(body, manifest_ptr);
    if (!model && body) {
      served = served_model_id(*body).value_or(std::string());
      served_name = served_model_name(*body);
    }
  }
  if (model) {
    routes.push_back(ModelRoute{std::string(alias_for_tier(model->tier)), model->name, model->id, url, port});
    display_name = model->name;
  } else if (served_name) {
    display_name = *served_name;
  }
  if (manifest) co_await detail::publish_routes(routes, *manifest, port);

  if (settings::process().debug()) settings::process().set_model(display_name);

  if (settings.cli.prompt) {
    if (settings.cli.prompt->starts_with('/')) {
      say(stderr, kInteractiveOnly);
      co_return kExitReported;
    }
    PromptRun run = detail::prompt_run(settings, url, system_prompt, ctx_size, std::move(routes));
    co_return co_await run_prompt(std::move(run));
  }

  InteractiveSession session;
  session.agent = detail::agent_options(settings, url, system_prompt, ctx_size);
  session.skills = std::move(skills);
  session.project_name = project_name(settings.cli.project);
  session.current_model = std::make_shared<CurrentModelCell>(display_name);
  session.routes = std::move(routes);
  session.served_model = served;
  session.load_session = settings.cli.load_session;
  session.manifest = std::move(manifest);
  session.port = port;
  auto status = co_await run_interactive(session);
  FENNOWL_CO_TRY(status);
  co_return 0;
}

rt::Task<std::optional<std::string>> find_desktop_app(std::vector<std::uint16_t> ports,
                                                      std::chrono::milliseconds timeout) {
  for (const auto port : ports) {
    std::string base = fmt::format("http://127.0.0.1:{}", port);
    if (co_await health::probe(base, timeout)) co_return base;
  }
  co_return std::nullopt;
}

}  // namespace fennowl::orchestrator
