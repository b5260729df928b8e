// The bash and grep tools.
#include <cstdint>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/utf8_text.h"
#include "command_boundary.h"
#include "file_rule.h"
#include "core/app_logger.h"
#include "tools/chat_tools.h"
#include "tools/graphemes.h"
#include "tools/tool_args.h"
#include "tools/tool_boundary.h"

namespace fennowl::app {

using nlohmann::json;

// A call's stop: the run of its command watches `run`; `hooks` end its
// other waits.
struct ToolCallStop::State {
  process::RunStop run;
  std::mutex mutex;
  bool requested = false;
  std::vector<std::function<void()>> hooks;
};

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

// A captured stream as text: empty when it is not UTF-8. Of a stream whose
// front was dropped the rest begins at the next whole character.
std::string decoded(const process::Captured& c) {
  std::string_view v = c.tail;
  std::string whole;
  if (c.complete()) {
    whole = c.head + c.tail;
    v = whole;
  } else {
    std::size_t i = 0;
    while (i < v.size() && i < 4 && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) ++i;
    v.remove_prefix(i);
  }
  return utf8_text::is_valid(v) ? std::string(v) : std::string();
}

// The variables the tools' commands start from: the app's environment as
// the program sees it (env::all), or the one a test set.
env::Vars childVars() {
  const auto given = currentChildEnv();
  if (!given) return env::all();
  env::Vars vars;
  for (const auto& e : *given) {
    const auto eq = e.find('=');
    if (eq != std::string::npos) vars.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  return vars;
}

// Says once in the app log how the tools' commands are confined.
void noteConfinement() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sandbox::Support& kernel = sandbox::support();
    AppLogger::shared().log("chat_tools_boundary",
                            {{"confinement", kernel.available() ? kernel.describe()
                                                                : "no Landlock: commands are checked by the command "
                                                                  "classifier alone"}});
  });
}

// A command of the tools: standard input /dev/null (an app started from a
// terminal would otherwise hand it that terminal), both outputs captured, a
// session and process group of its own. With the checks on it runs under
// the kernel boundary with the working folder as the project and the
// environment without secrets; without them with the app's whole
// environment. Fails when the boundary's rules cannot be built (the folder
// cannot be opened, say).
fennowl::Result<command_boundary::Prepared> toolCommand(std::string program, std::vector<std::string> args,
                                                        const std::string& cwd, CommandChecks checks,
                                                        process::CaptureLimits capture) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.cwd = cwd;
  c.in = process::Input::null();
  c.new_session = true;
  c.capture = capture;
  if (checks == CommandChecks::off)
    return command_boundary::prepare(std::move(c), std::nullopt, childVars(), command_boundary::Inherit::everything);
  noteConfinement();
  auto prepared = command_boundary::prepare(std::move(c), sandbox::Policy::for_project(cwd), childVars(),
                                            command_boundary::Inherit::without_credentials);
  // Said once per folder: there the check alone keeps secrets from commands.
  if (prepared)
    for (const auto& folder : prepared->not_searched)
      AppLogger::shared().log("chat_tools_secrets_not_searched", {{"folder", folder}});
  return prepared;
}

// The commands running now, each by the stop that ends its run (the
// call's own, or one of its own): killing a run kills its process tree
// (process::Child::kill), whatever left its group.
std::mutex& runningMutex() {
  static std::mutex m;
  return m;
}

std::vector<process::RunStop*>& running() {
  static std::vector<process::RunStop*> list;
  return list;
}

// How many times killRunningCommands ran (under runningMutex): a command
// that was starting meanwhile, not yet listed, is killed once it is.
std::uint64_t& killRounds() {
  static std::uint64_t rounds = 0;
  return rounds;
}

struct Run {
  process::Ran ran;
  process::Child child;
};

// Starts the prepared command and waits for it (blocking, within
// `limits`), listed for killRunningCommands while it runs; `stop` (the
// call's) ends it early, also when requested before it started.
fennowl::Result<Run> runListed(command_boundary::Prepared prepared, process::RunLimits limits = {},
                               const ToolCallStop* stop = nullptr) {
  process::RunStop own;
  process::RunStop* runStop = stop != nullptr ? &stop->state().run : &own;
  limits.stop = runStop;
  std::uint64_t roundsBefore = 0;
  {
    std::lock_guard lock(runningMutex());
    roundsBefore = killRounds();
  }
  auto child = process::Child::spawn(prepared.command);
  prepared.confinement.reset();  // applied in the child by now
  if (!child) return child.error();
  {
    std::lock_guard lock(runningMutex());
    running().push_back(runStop);
    // The window ended while the command was starting: it goes too.
    if (killRounds() != roundsBefore) runStop->request();
  }
  auto ran = child->wait_blocking(limits);
  {
    std::lock_guard lock(runningMutex());
    std::erase(running(), runStop);
  }
  if (!ran) return ran.error();
  return Run{std::move(*ran), std::move(*child)};
}

}  // namespace

// --- stopping a call ---------------------------------------------------------------------------

ToolCallStop::ToolCallStop() : state_(std::make_unique<State>()) {}
ToolCallStop::~ToolCallStop() = default;

void ToolCallStop::request() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->requested) return;
    state_->requested = true;
    hooks.swap(state_->hooks);
  }
  state_->run.request();
  for (auto& hook : hooks) hook();
}

bool ToolCallStop::requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->requested;
}

void ToolCallStop::onRequest(std::function<void()> hook) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->requested) {
      state_->hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void ChatToolExecutor::killRunningCommands() {
  {
    std::lock_guard lock(runningMutex());
    ++killRounds();
    for (process::RunStop* stop : running()) stop->request();
  }
  command_boundary::end_background_jobs();
}

void ChatToolExecutor::setChildEnvironmentForTesting(std::optional<std::vector<std::string>> env) {
  std::lock_guard lock(envMutex());
  childEnv() = std::move(env);
}

// --- bash -----------------------------------------------------------------------------

ToolResult ChatToolExecutor::executeBash(const json& args, const std::string& cwd, CommandChecks checks,
                                         const ToolCallStop* stop) {
  const auto commandText = tool_args::nonEmptyString(args, "command");
  if (!commandText) return {"Error: bash requires a 'command' argument", false};
  const double timeout = tool_args::number(args, "timeout").value_or(static_cast<double>(defaultBashTimeoutSeconds));

  // The agent's check, with the agent's refusal texts: nothing runs.
  if (checks == CommandChecks::on) {
    if (auto refused = command_boundary::check(*commandText, cwd)) return {std::move(*refused), false};
  }

  // Only the tail reaches the model: keep the newest bytes of each stream
  // (and count the line feeds of the rest).
  process::CaptureLimits capture;
  capture.head_bytes = 0;
  capture.tail_bytes = kKeepBytes;
  auto command = toolCommand("/bin/bash", {"-c", *commandText}, cwd, checks, capture);
  if (!command) return {"Error: cannot start bash: " + command.error().message(), false};
  process::RunLimits limits;
  // A job started with "&" may keep the pipes open: the call returns soon
  // after the shell itself exits and the job keeps running, as in a
  // terminal, until the window ends (killRunningCommands).
  limits.grace_after_exit = process::kOutputGraceAfterExit;
  limits.keep_background_jobs = true;
  // A time-out beyond what the clock holds (or not a number) never fires.
  if (std::isfinite(timeout) && timeout < 1e9)
    limits.deadline = std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(timeout, 0.0) * 1000)));
  auto run = runListed(std::move(*command), limits, stop);
  if (!run) return {"Error: cannot start bash: " + run.error().message(), false};
  // A command that timed out has lost its whole group already.
  if (!run->ran.timed_out) command_boundary::keep_background_jobs(std::move(run->child));
  const process::Ran* ran = &run->ran;
  const process::Captured& out = ran->finished.out;
  const process::Captured& errStream = ran->finished.err;

  // Combined output: stdout, then stderr, never interleaved.
  std::string combined = decoded(out);
  std::uint64_t droppedBefore = out.omitted_newlines;
  const std::string err = decoded(errStream);
  if (!err.empty()) {
    if (!errStream.complete()) {
      // Only stderr's tail can reach the model: stdout's lines all count as
      // dropped.
      droppedBefore += static_cast<std::uint64_t>(std::count(combined.begin(), combined.end(), '\n')) + 1 +
                       errStream.omitted_newlines;
      combined.clear();
    } else if (!combined.empty()) {
      combined += '\n';
    }
    combined += err;
  }
  std::string output = truncateOutput(combined, kMaxLines, kMaxBytes, droppedBefore);
  if (ran->stopped) return {output + "\n\n[Command stopped: the turn was stopped]", false};
  if (ran->timed_out) {
    const long long whole = static_cast<long long>(std::trunc(std::min(timeout, 9e18)));
    return {output + "\n\n[Command timed out after " + std::to_string(whole) + "s]", false};
  }
  const process::ExitStatus status = ran->finished.status;
  if (status.success()) return {output.empty() ? "(no output)" : output, true};
  const int code = status.exited() ? status.code() : status.signal();
  return {output + "\n\n[exit code " + std::to_string(code) + "]", false};
}

// --- grep -----------------------------------------------------------------------------------

namespace {

// Search output is kept whole (it has no overall bound); of standard error
// only the start is wanted.
process::CaptureLimits wholeOutput() {
  process::CaptureLimits limits;
  limits.head_bytes = process::CaptureLimits::kAll;
  return limits;
}

// The first line of a search's errors that is not about a file the secret
// rule refuses ("PATH: Permission denied (os error 13)" from rg, "grep:
// PATH: Permission denied" from grep: a secret is covered for commands, so
// reading it fails), or nothing.
std::optional<std::string> searchError(const std::string& err, const std::string& cwd, CommandChecks checks) {
  for (std::size_t start = 0; start < err.size();) {
    const auto nl = err.find('\n', start);
    const std::size_t end = nl == std::string::npos ? err.size() : nl;
    std::string_view line(err.data() + start, end - start);
    start = nl == std::string::npos ? err.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string_view rest = line;
    for (std::string_view prefix : {"grep: ", "rg: "})
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    if (const auto colon = rest.find(": "); colon != std::string_view::npos) {
      const std::string file(rest.substr(0, colon));
      const std::string full = file.starts_with('/') ? file : cwd + "/" + file;
      if (tool_boundary::refusesSecret(checks, full, cwd)) continue;
    }
    return std::string(line);
  }
  return std::nullopt;
}

// Whether a search may show lines of the file at `full`: with the checks on,
// the file the name leads to passes the rule of the file tools (read's own,
// file_rule::judge, on the file opened): no secret by its name or real path,
// no other name (a hard link) of a closed file. A file that cannot be
// opened any more is not shown.
bool searchMayShow(const std::string& full, const std::string& cwd, CommandChecks checks) {
  if (checks != CommandChecks::on) return true;
  if (tool_boundary::refusesSecret(checks, full, cwd)) return false;
  const int fd = ::open(full.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool shown = false;
  if (::fstat(fd, &st) == 0) {
    file_rule::Rule rule;
    rule.cwd = cwd;
    const file_rule::Verdict v = file_rule::judge(fd, st, full, rule);
    shown = v != file_rule::Verdict::secret && v != file_rule::Verdict::closed_alias;
  }
  ::close(fd);
  return shown;
}

// The lines of a search's output ("path\0line..." each: the path ends at a
// NUL, --null) with the path's NUL shown as ":"; with the checks on, a line
// from a file the rule refuses (searchMayShow) is dropped, whatever pattern,
// glob or path led the search to it.
std::vector<std::string> searchLines(const std::string& out, const std::string& cwd, CommandChecks checks) {
  std::vector<std::string> lines;
  std::map<std::string, bool, std::less<>> judged;  // each file once
  for (std::size_t start = 0; start <= out.size();) {
    const auto nl = out.find('\n', start);
    const std::size_t end = nl == std::string::npos ? out.size() : nl;
    if (end > start) {
      std::string line(out, start, end - start);
      const auto nul = line.find('\0');
      if (nul != std::string::npos) {
        const std::string file = line.substr(0, nul);
        const std::string full = file.starts_with('/') ? file : cwd + "/" + file;
        auto it = judged.find(full);
        if (it == judged.end()) it = judged.emplace(full, searchMayShow(full, cwd, checks)).first;
        if (it->second) {
          line[nul] = ':';
          lines.push_back(std::move(line));
        }
      } else {
        lines.push_back(std::move(line));
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Why `path` cannot be searched: only a folder or a regular file can (as
// rg follows a link it is named by, so does the check). Any other file, a
// FIFO, a socket, a device or /dev/stdin, may never end: rg would wait on it.
// A missing path is left to rg, which says so.
std::optional<std::string> notSearchable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (known && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return std::nullopt;
  return "Error: cannot search " + path + ": not a regular file or folder";
}

ToolResult stoppedSearch() { return {"Error: the search was stopped: the turn was stopped", false}; }

}  // namespace

ToolResult ChatToolExecutor::executeGrep(const json& args, const std::string& cwd, CommandChecks checks,
                                         const ToolCallStop* stop) {
  const auto pattern = tool_args::nonEmptyString(args, "pattern");
  if (!pattern) return {"Error: grep requires a 'pattern' argument", false};
  const std::string path = resolvePath(tool_args::string(args, "path").value_or("."), cwd);
  if (tool_boundary::refusesSecret(checks, path, cwd)) return {tool_boundary::secretRefusal(path), false};
  if (auto refused = notSearchable(path)) return {std::move(*refused), false};
  const bool ignoreCase = tool_args::boolean(args, "ignoreCase").value_or(false);
  const bool literal = tool_args::boolean(args, "literal").value_or(false);
  const long long context = tool_args::wholeNumber(args, "context").value_or(0);
  const long long limit = tool_args::wholeNumber(args, "limit").value_or(100);
  const auto glob = tool_args::string(args, "glob");

  std::vector<std::string> rgArgs = {"rg", "--line-number", "--no-heading", "--with-filename", "--null", "--color=never"};
  if (ignoreCase) rgArgs.push_back("-i");
  if (literal) rgArgs.push_back("-F");
  if (context > 0) {
    rgArgs.push_back("-C");
    rgArgs.push_back(std::to_string(context));
  }
  if (glob && !glob->empty()) {
    rgArgs.push_back("--glob");
    rgArgs.push_back(*glob);
  }
  rgArgs.push_back("--max-count");
  rgArgs.push_back(std::to_string(limit));
  rgArgs.push_back("--");
  rgArgs.push_back(*pattern);
  rgArgs.push_back(path);
  auto command = toolCommand("/usr/bin/env", std::move(rgArgs), cwd, checks, wholeOutput());
  if (!command) return {"Error: cannot start rg: " + command.error().message(), false};
  auto run = runListed(std::move(*command), {}, stop);
  if (run && run->ran.stopped) return stoppedSearch();
  // env reports a program it cannot find (127) or run (126) itself.
  if (!run || (run->ran.finished.status.exited() &&
               (run->ran.finished.status.code() == 127 || run->ran.finished.status.code() == 126) &&
               run->ran.finished.out.total_bytes() == 0))
    return executeGrepFallback(*pattern, path, ignoreCase, cwd, limit, checks, stop);
  const auto& r = run->ran.finished;

  const std::vector<std::string> lines = searchLines(decoded(r.out), cwd, checks);
  if (lines.empty()) {
    // A bad pattern or an unreadable path: say so rather than "no matches".
    if (r.status.exited() && r.status.code() == 2)
      if (auto error = searchError(utf8_text::to_lossy(r.err.joined()), cwd, checks))
        return {"Error: " + *error, false};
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
                                                 bool ignoreCase, const std::string& cwd, long long limit,
                                                 CommandChecks checks, const ToolCallStop* stop) {
  // --devices=skip: a FIFO, socket or device is never read, named or found.
  std::vector<std::string> grepArgs = {"-rnH", "--null", "--color=never", "--devices=skip"};
  if (ignoreCase) grepArgs.push_back("-i");
  grepArgs.push_back("-m");
  grepArgs.push_back(std::to_string(limit));
  grepArgs.push_back("--");
  grepArgs.push_back(pattern);
  grepArgs.push_back(path);
  auto command = toolCommand("/usr/bin/grep", std::move(grepArgs), cwd, checks, wholeOutput());
  if (!command) return {"Error: cannot start grep: " + command.error().message(), false};
  auto run = runListed(std::move(*command), {}, stop);
  if (!run) return {"Error: neither rg nor grep available", false};
  if (run->ran.stopped) return stoppedSearch();
  const auto& r = run->ran.finished;
  const std::vector<std::string> lines = searchLines(decoded(r.out), cwd, checks);
  if (lines.empty()) {
    if (r.status.exited() && r.status.code() == 2)
      if (auto error = searchError(utf8_text::to_lossy(r.err.joined()), cwd, checks))
        return {"Error: " + *error, false};
    return {"(no matches)", true};
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return {out, true};
}

}  // namespace fennowl::app
