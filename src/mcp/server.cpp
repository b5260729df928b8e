#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "base/utf8_text.h"
#include "mcp/discovery.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"
#include "provider.h"

namespace fennowl::mcp {

namespace {

std::optional<std::string> env_text(std::string_view name) {
  auto v = env::get(name);
  if (v && !utf8_text::is_valid(*v)) return std::nullopt;
  return v;
}

// The variable as a whole number from 1 to 31,536,000,000 (a year of
// milliseconds); nothing when it is unset. A value that is set but not such
// a number is said on standard error and not used.
std::optional<std::int64_t> whole_number(std::string_view name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > 31'536'000'000) {
    std::string line = fmt::format("fennowl-mcp: {} is not a whole number from 1; it is ignored\n", name);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return std::nullopt;
  }
  return value;
}

int fail_start(std::string_view message) {
  std::string text(message);
  text += '\n';
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
  return 1;
}

}  // namespace

std::string handle_line(std::string_view line, rt::Runtime& runtime, const McpLlmClient& client,
                        ActivityLogger& logger, const tools::Settings& settings) {
  if (utf8_text::is_valid(line) && utf8_text::is_blank(line)) return {};
  auto parsed = read_request(line);
  if (auto* bad = std::get_if<BadRequest>(&parsed)) return error_line(bad->id, bad->code, bad->message);
  JsonRpcRequest& req = std::get<JsonRpcRequest>(parsed);
  std::string reply;
  const std::string_view id = req.id ? std::string_view(*req.id) : std::string_view("null");
  if (req.method == "initialize") {
    reply = result_line(id, initialize_result());
  } else if (req.method == "notifications/initialized") {
    return {};
  } else if (req.method == "ping") {
    reply = result_line(id, nlohmann::json::object());
  } else if (req.method == "tools/list") {
    reply = result_line(id, tools::tool_definitions());
  } else if (req.method == "tools/call") {
    std::string name;
    nlohmann::json arguments = nlohmann::json::object();
    if (req.params.is_object()) {
      if (const auto it = req.params.find("name"); it != req.params.end() && it->is_string()) {
        name = it->get<std::string>();
      }
      if (const auto it = req.params.find("arguments"); it != req.params.end()) arguments = *it;
    }
    ToolResult tool =
        runtime.block_on(tools::dispatch(std::move(name), std::move(arguments), client, logger, settings));
    reply = result_line(id, tool.to_json());
  } else {
    reply = error_line(id, kMethodNotFound, "Method not found: " + excerpt(req.method));
  }
  // A message without an id is a notification: carried out, never answered.
  return req.id ? reply : std::string();
}

void serve(int in_fd, std::FILE* out, rt::Runtime& runtime, const McpLlmClient& client, ActivityLogger& logger,
           const tools::Settings& settings) {
  auto answer = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string reply = handle_line(line, runtime, client, logger, settings);
    if (reply.empty()) return;
    (void)std::fwrite(reply.data(), 1, reply.size(), out);
    (void)std::fflush(out);
  };
  std::string line;
  // Past the longest line the rest of it is skipped, never held.
  bool skipping = false;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (!skipping && line.size() + piece.size() > kMaxLineBytes) {
        skipping = true;
        std::string().swap(line);
        const std::string reply =
            error_line("null", kParseError,
                       fmt::format("Parse error: the request line is longer than {} bytes; it is skipped",
                                   kMaxLineBytes));
        (void)std::fwrite(reply.data(), 1, reply.size(), out);
        (void)std::fflush(out);
      }
      if (!skipping) line.append(piece);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (!skipping) answer(line);
      skipping = false;
      line.clear();
      if (line.capacity() > (1u << 20)) std::string().swap(line);
    }
  }
  // A last line without its line feed is still a request.
  if (!skipping && !line.empty()) answer(line);
}

int run_main() {
  (void)env::snapshot();
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP end a running command's group before the
  // program ends as the signal would have.
  process::install_termination_handlers();
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    return fail_start(std::string("Failed building the Runtime: ") + e.what());
  }

  std::string base_url;
  if (auto url = env_text("FENNOWL_URL")) {
    base_url = *url;
  } else {
    auto found = discovery::discover_healthy_url();
    if (!found) return fail_start(found.error().message());
    if (!*found) return fail_start("fennowl-mcp: no healthy server found. Set FENNOWL_URL or start Fennowl.app.");
    base_url = **found;
  }
  std::string model = env_text("FENNOWL_MODEL").value_or("local");
  provider::Provider prov;
  if (auto name = env_text("FENNOWL_PROVIDER")) {
    auto p = provider::parse_provider(*name);
    if (!p) return fail_start(p.error().message());
    prov = *p;
  } else {
    prov = provider::detect_provider(base_url);
  }
  auto headers = provider::auth_headers(prov);
  if (!headers) return fail_start(headers.error().message());
  // The model request's limits are fixed; tests lower them to see them pass.
  ModelTimeouts timeouts;
  if (auto ms = whole_number("FENNOWL_MCP_TEST_CONNECT_TIMEOUT_MS")) timeouts.connect = std::chrono::milliseconds(*ms);
  if (auto ms = whole_number("FENNOWL_MCP_TEST_IDLE_TIMEOUT_MS")) timeouts.idle = std::chrono::milliseconds(*ms);
  const McpLlmClient client(std::move(base_url), std::move(model), std::move(*headers), timeouts);
  tools::Settings settings;
  if (auto secs = whole_number(tools::kCommandTimeoutVariable)) settings.command_timeout = std::chrono::seconds(*secs);
  auto logger = ActivityLogger::for_home(env_text("HOME"));
  if (!logger) return fail_start("fennowl-mcp: " + logger.error().message());

  serve(STDIN_FILENO, stdout, *runtime, client, *logger, settings);
  return 0;
}

}  // namespace fennowl::mcp
