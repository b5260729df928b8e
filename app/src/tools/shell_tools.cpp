// The bash and grep tools.
#include <cmath>
#include <mutex>

#include "base/utf8_text.h"
#include "tools/chat_tools.h"
#include "tools/graphemes.h"
#include "tools/tool_args.h"
#include "tools/tool_process.h"

namespace fennowl::app {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxLines = 2000;
constexpr std::size_t kMaxBytes = 50000;
// Of each bash stream the newest bytes kept while it runs: far more than
// the tail the model gets, so the tail is exact, and a command that prints
// gigabytes costs a few megabytes.
constexpr std::size_t kKeepBytes = 8u << 20;

std::mutex& envMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::vector<std::string>>& childEnv() {
  static std::optional<std::vector<std::string>> env;
  return env;
}

std::optional<std::vector<std::string>> currentChildEnv() {
  std::lock_guard lock(envMutex());
  return childEnv();
}

std::string decoded(const tool_process::Stream& s) {
  return utf8_text::is_valid(s.data) ? s.data : std::string();
}

// The bytes kept of a stream whose front was dropped begin at the next whole
// character.
std::string decodedTail(const tool_process::Stream& s) {
  std::string_view v = s.data;
  if (s.droppedBytes > 0) {
    std::size_t i = 0;
    while (i < v.size() && i < 4 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) ++i;
    v.remove_prefix(i);
  }
  return utf8_text::is_valid(v) ? std::string(v) : std::string();
}

}  // namespace

void ChatToolExecutor::setChildEnvironmentForTesting(std::optional<std::vector<std::string>> env) {
  std::lock_guard lock(envMutex());
  childEnv() = std::move(env);
}

// --- bash -----------------------------------------------------------------------------

ToolResult ChatToolExecutor::executeBash(const json& args, const std::string& cwd) {
  const auto command = tool_args::nonEmptyString(args, "command");
  if (!command) return {"Error: bash requires a 'command' argument", false};
  const double timeout = tool_args::number(args, "timeout").value_or(120.0);

  tool_process::Request request;
  request.program = "/bin/bash";
  request.args = {"-c", *command};
  request.cwd = cwd;
  request.env = currentChildEnv();
  const auto start = std::chrono::steady_clock::now();
  // A time-out beyond what the clock holds (or not a number) never fires.
  if (std::isfinite(timeout) && timeout < 1e9)
    request.deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(std::max(timeout, 0.0)));
  // A server started with "&" keeps the pipes open: the call returns soon
  // after the shell itself exits and the server keeps running.
  request.afterExit = std::chrono::milliseconds(200);
  request.keepBytes = kKeepBytes;
  const auto r = tool_process::run(request);
  if (!r.started) return {"Error: cannot start bash: " + r.startError, false};

  // Combined output: stdout, then stderr, never interleaved.
  std::string combined = r.out.droppedBytes > 0 ? decodedTail(r.out) : decoded(r.out);
  std::uint64_t droppedBefore = r.out.droppedNewlines;
  const std::string err = r.err.droppedBytes > 0 ? decodedTail(r.err) : decoded(r.err);
  if (!err.empty()) {
    if (r.err.droppedBytes > 0) {
      // Only stderr's tail can reach the model: stdout's lines are all
      // counted as dropped.
      droppedBefore += static_cast<std::uint64_t>(std::count(combined.begin(), combined.end(), '\n')) + 1 +
                       r.err.droppedNewlines;
      combined.clear();
    } else if (!combined.empty()) {
      combined += '\n';
    }
    combined += err;
  }
  std::string output = truncateOutput(combined, kMaxLines, kMaxBytes, droppedBefore);
  if (r.timedOut) {
    const long long whole = static_cast<long long>(std::trunc(std::min(timeout, 9e18)));
    return {output + "\n\n[Command timed out after " + std::to_string(whole) + "s]", false};
  }
  if (r.exited && r.status == 0) return {output.empty() ? "(no output)" : output, true};
  return {output + "\n\n[exit code " + std::to_string(r.status) + "]", false};
}

// --- grep -----------------------------------------------------------------------------------

namespace {

std::string firstLine(const std::string& text) {
  const auto nl = text.find('\n');
  std::string line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

ToolResult ChatToolExecutor::executeGrep(const json& args, const std::string& cwd) {
  const auto pattern = tool_args::nonEmptyString(args, "pattern");
  if (!pattern) return {"Error: grep requires a 'pattern' argument", false};
  const std::string path = resolvePath(tool_args::string(args, "path").value_or("."), cwd);
  const bool ignoreCase = tool_args::boolean(args, "ignoreCase").value_or(false);
  const bool literal = tool_args::boolean(args, "literal").value_or(false);
  const long long context = tool_args::wholeNumber(args, "context").value_or(0);
  const long long limit = tool_args::wholeNumber(args, "limit").value_or(100);
  const auto glob = tool_args::string(args, "glob");

  tool_process::Request request;
  request.program = "/usr/bin/env";
  request.args = {"rg", "--line-number", "--no-heading", "--color=never"};
  if (ignoreCase) request.args.push_back("-i");
  if (literal) request.args.push_back("-F");
  if (context > 0) {
    request.args.push_back("-C");
    request.args.push_back(std::to_string(context));
  }
  if (glob && !glob->empty()) {
    request.args.push_back("--glob");
    request.args.push_back(*glob);
  }
  request.args.push_back("--max-count");
  request.args.push_back(std::to_string(limit));
  request.args.push_back("--");
  request.args.push_back(*pattern);
  request.args.push_back(path);
  request.cwd = cwd;
  request.env = currentChildEnv();
  const auto r = tool_process::run(request);
  // env reports a program it cannot find (127) or run (126) itself.
  if (!r.started || (r.exited && (r.status == 127 || r.status == 126) && r.out.data.empty()))
    return executeGrepFallback(*pattern, path, ignoreCase, cwd, limit);

  const std::string out = decoded(r.out);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= out.size();) {
    const auto nl = out.find('\n', start);
    const std::size_t end = nl == std::string::npos ? out.size() : nl;
    if (end > start) lines.emplace_back(out, start, end - start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) {
    // A bad pattern or an unreadable path: say so rather than "no matches".
    if (r.exited && r.status == 2) return {"Error: " + firstLine(utf8_text::to_lossy(r.err.data)), false};
    return {"(no matches)", true};
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    if (lines[i].size() > 500 && graphemes::count(lines[i], 500) > 500) {
      joined.append(graphemes::prefix(lines[i], 500));
      joined += "...";
    } else {
      joined += lines[i];
    }
  }
  if (static_cast<long long>(lines.size()) >= limit)
    joined += "\n\n[" + std::to_string(limit) + "+ matches. Use limit parameter to see more.]";
  return {std::move(joined), true};
}

ToolResult ChatToolExecutor::executeGrepFallback(const std::string& pattern, const std::string& path,
                                                 bool ignoreCase, const std::string& cwd, long long limit) {
  tool_process::Request request;
  request.program = "/usr/bin/grep";
  request.args = {"-rn", "--color=never"};
  if (ignoreCase) request.args.push_back("-i");
  request.args.push_back("-m");
  request.args.push_back(std::to_string(limit));
  request.args.push_back("--");
  request.args.push_back(pattern);
  request.args.push_back(path);
  request.cwd = cwd;
  request.env = currentChildEnv();
  const auto r = tool_process::run(request);
  if (!r.started) return {"Error: neither rg nor grep available", false};
  const std::string out = decoded(r.out);
  if (out.empty()) {
    if (r.exited && r.status == 2) return {"Error: " + firstLine(utf8_text::to_lossy(r.err.data)), false};
    return {"(no matches)", true};
  }
  return {out, true};
}

}  // namespace fennowl::app
