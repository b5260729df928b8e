#include "mcp/server.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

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

int fail_start(std::string_view message) {
  std::string text(message);
  text += '\n';
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
  return 1;
}

}  // namespace

std::string handle_line(std::string_view line, rt::Runtime& runtime, const McpLlmClient& client,
                        ActivityLogger& logger) {
  if (utf8_text::is_valid(line) && utf8_text::is_blank(line)) return {};
  auto parsed = parse_request(line);
  if (!parsed) return error_line(nullptr, -32700, "Parse error: " + parsed.error().message());
  JsonRpcRequest& req = *parsed;
  nlohmann::json result;
  std::string reply;
  const nlohmann::json id = req.id.value_or(nullptr);
  if (req.method == "initialize") {
    reply = result_line(id, initialize_result());
  } else if (req.method == "notifications/initialized") {
    return {};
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
    ToolResult tool = runtime.block_on(tools::dispatch(std::move(name), std::move(arguments), client, logger));
    reply = result_line(id, tool.to_json());
  } else {
    reply = error_line(id, -32601, "Method not found: " + req.method);
  }
  // A message without an id is a notification: carried out, never answered.
  return req.id ? reply : std::string();
}

void serve(std::istream& in, std::FILE* out, rt::Runtime& runtime, const McpLlmClient& client,
           ActivityLogger& logger) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string reply = handle_line(line, runtime, client, logger);
    if (reply.empty()) continue;
    (void)std::fwrite(reply.data(), 1, reply.size(), out);
    (void)std::fflush(out);
  }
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
  const McpLlmClient client(std::move(base_url), std::move(model), std::move(*headers));
  auto logger = ActivityLogger::for_home(env_text("HOME"));
  if (!logger) return fail_start("fennowl-mcp: " + logger.error().message());

  std::ios::sync_with_stdio(false);
  serve(std::cin, stdout, *runtime, client, *logger);
  return 0;
}

}  // namespace fennowl::mcp
