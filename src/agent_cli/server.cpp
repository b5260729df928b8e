/*
 * Runs one llama-server child process and finds the program for it. A start checks the port,
 * spawns the child with a new log file, then polls over HTTP until the server is healthy, the
 * child exits or the deadline passes. The child handle and the log path describe the current run
 * and are replaced only after a successful spawn; startup errors quote the end of that log. A
 * running child must be stopped before a new start on the same port, because the port check comes
 * before the old child is killed.
 */
#include "agent_cli/server.h"

#include "net/health.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>


#include <limits>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/json_reader.h"
#include "net/http_client.h"
#include "net/url_text.h"
#include "base/utf8_text.h"
#include "model_manifest.h"
#include "port_discovery.h"

namespace fennowl::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using rt::sleep_for;

// Local time to the second, without spaces or colons, for use in a file name. The 19 characters
// and their terminator fit the buffer.
std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
  return buf;
}

// Without a tail the result is empty, so an error text has no heading with nothing under it. The
// heading's 20 must match the count the callers pass to tail_log.
std::string log_block(const std::optional<std::string>& tail) {
  if (!tail) return "";
  return "\n\nllama-server log (last 20 lines):\n" + *tail;
}

}  // namespace

Status probe_port(std::uint16_t port) {
  auto in_use = [port] {
    return Error(fmt::format("Port {} is already in use. Another instance of fennowl or another service may be "
                             "running. Try: fennowl --port {} <project>",
                             port, static_cast<unsigned>(port) + 1));
  };
  if (!port_discovery::is_port_free(port)) return in_use();
  return {};
}

// The URL is taken by value because the coroutine may outlive the caller's string. Each failed
// step, from the request to the range check, gives the same empty result.
rt::Task<std::optional<std::uint32_t>> served_context_size(std::string base_url, std::chrono::milliseconds timeout) {
  auto answer = co_await http::http_get(http::join_url(base_url, "/props"), {}, timeout);
  if (!answer || !answer->success()) co_return std::nullopt;
  json_reader::Options options;
  options.max_depth = 16;
  options.huge_numbers_as_infinity = true;
  auto props = json_reader::parse(answer->body, [](json_reader::Reader& r) { return r.value(); }, options);
  if (!props || !props->is_object()) co_return std::nullopt;
  auto settings = props->find("default_generation_settings");
  if (settings == props->end() || !settings->is_object()) co_return std::nullopt;
  auto n_ctx = settings->find("n_ctx");
  if (n_ctx == settings->end() || !n_ctx->is_number_unsigned()) co_return std::nullopt;
  const auto n = n_ctx->get<std::uint64_t>();
  // Checked before the cast: 4294967296 would otherwise wrap to 0.
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) co_return std::nullopt;
  co_return static_cast<std::uint32_t>(n);
}

std::string describe_wait_status(int status) { return process::ExitStatus{status}.describe(); }

ServerManager::ServerManager(ServerConfig config, fs::path program, fs::path log_dir)
    : config_(std::move(config)), program_(std::move(program)), log_dir_(std::move(log_dir)) {}

ServerManager::~ServerManager() { kill_now(); }

// The exchange empties the source's child_. A moved-from optional still counts as set, so the
// source's destructor would otherwise call kill on a moved-from handle.
ServerManager::ServerManager(ServerManager&& other) noexcept
    : config_(std::move(other.config_)),
      program_(std::move(other.program_)),
      log_dir_(std::move(other.log_dir_)),
      log_path_(std::move(other.log_path_)),
      child_(std::exchange(other.child_, std::nullopt)),
      timing_(other.timing_),
      child_env_(std::move(other.child_env_)) {}

ServerManager& ServerManager::operator=(ServerManager&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed before its handle is overwritten. The test for
    // self-assignment keeps this from killing the very child that should stay.
    kill_now();
    config_ = std::move(other.config_);
    program_ = std::move(other.program_);
    log_dir_ = std::move(other.log_dir_);
    log_path_ = std::move(other.log_path_);
    child_ = std::exchange(other.child_, std::nullopt);
    timing_ = other.timing_;
    child_env_ = std::move(other.child_env_);
  }
  return *this;
}

// Sends the signal without waiting and leaves child_ set, which suits the destructor and the move
// assignment, as neither can await.
void ServerManager::kill_now() noexcept {
  if (child_) child_->kill(SIGKILL);
}

std::optional<int> ServerManager::pid() const {
  if (child_ && child_->running()) return child_->pid();
  return std::nullopt;
}

rt::Task<Status> ServerManager::start() {
  // Done before the spawn, so a taken port gives its own clear message rather than a child that
  // exits during startup.
  if (auto probe = probe_port(config_.port); !probe) co_return probe;

  std::error_code ec;
  // The error code selects the overload that does not throw; a failure here does not end the
  // start.
  fs::create_directories(log_dir_, ec);  // llama-server cannot create the folder itself
  fs::path log_path = log_dir_ / fmt::format("llama-server-{}.log", local_timestamp());
  std::vector<std::string> args = config_.to_args(log_path);

  // Standard input, folder and environment inherited (plus the process
  // settings' variables); the output goes to the log file named above.
  process::Command cmd;
  // A bare name is a file in the current folder, as found by the lookup,
  // not a command to look up on PATH.
  cmd.program = program_.has_parent_path() ? program_.string() : (fs::path(".") / program_).string();
  cmd.args = std::move(args);
  cmd.env = process::Environment::inherit(child_env_);
  cmd.in = process::Input::inherit();
  cmd.out = process::Output::null();
  cmd.err = process::Output::null();
  // Dropping the manager kills the server without waiting for it.
  cmd.reap_on_drop = false;
  auto spawned = process::Child::spawn(cmd);
  // On this return child_ and log_path_ still belong to the previous run.
  if (!spawned)
    co_return Error(fmt::format("Failed to start llama-server at {}", program_.string()), std::move(spawned).error());

  kill_now();  // a previous child that was never stopped
  child_ = std::move(*spawned);
  // Must be set before the health wait, whose errors read the log through tail_log.
  log_path_ = log_path;
  co_return co_await wait_for_health();
}

rt::Task<Status> ServerManager::wait_for_health() {
  const auto deadline = std::chrono::steady_clock::now() + timing_.health_deadline;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing_.health_deadline).count();
  // After each failed probe: a progress line every ten pauses, and the end
  // of the wait when the child has exited.
  auto on_failure = [this](std::uint64_t pauses) -> Status {
    // Counts pauses only, not the time the requests take: with the default 500 ms interval, 10
    // pauses print 5s and 20 print 10s.
    if (pauses > 0 && pauses % 10 == 0) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(timing_.poll_interval * pauses).count();
      std::fprintf(stderr, "  waiting for llama-server... (%llds)\n", static_cast<long long>(waited));
    }
    if (child_ && child_->running()) {
      if (auto status = child_->try_wait())
        return Error(fmt::format("llama-server exited during startup ({})", status->describe()) +
                     log_block(tail_log(20)));
    }
    return {};
  };
  Status st = co_await health::wait_healthy(fmt::format("http://127.0.0.1:{}", config_.port), deadline,
                                            timing_.request_timeout, timing_.poll_interval, on_failure);
  // Only a time-out is reworded here. The error for an exited child already carries its log tail
  // and would get it twice.
  if (!st && st.error().is(ErrorKind::timeout))
    co_return Error(fmt::format("llama-server health check timed out after {}s.", secs) + log_block(tail_log(20)));
  co_return st;
}

// Clearing child_ makes a second stop return at once. log_path_ stays, so the log can still be
// read after the stop.
rt::Task<void> ServerManager::stop() {
  if (!child_) co_return;
  // A child already reaped answers at once.
  (void)co_await child_->terminate(timing_.stop_grace);
  child_.reset();
}

// The old server has to be gone before start() probes a port that both settings may share. If the
// start fails, the new settings stay and the old server is not brought back.
rt::Task<Status> ServerManager::swap_model(ServerConfig config) {
  co_await stop();
  config_ = std::move(config);
  co_return co_await start();
}

std::optional<std::string> ServerManager::tail_log(std::size_t n) const {
  if (!log_path_) return std::nullopt;
  std::ifstream in(*log_path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The whole file is checked, so one invalid byte outside the wanted lines also gives no tail.
  if (text.empty() || !utf8_text::is_valid(text)) return std::nullopt;

  const auto lines = file_io::split_lines(text, file_io::CarriageReturn::BeforeLineFeed);
  // With 50 lines and n = 20 the tail begins at index 30. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer lines.
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace fennowl::server

namespace fennowl::orchestrator {

namespace fs = std::filesystem;

Result<fs::path> find_llama_server(const std::optional<fs::path>& explicit_path) {
  return find_llama_server(explicit_path, model_manifest::running_program_path(), model_manifest::checkout_dir());
}

Result<fs::path> find_llama_server(const std::optional<fs::path>& explicit_path,
                                   const std::optional<fs::path>& program, const fs::path& checkout) {
  std::error_code ec;
  if (explicit_path) {
    // An explicit path has no fallback, so a mistyped one is reported rather than replaced by
    // another program.
    if (fs::exists(*explicit_path, ec)) return *explicit_path;
    return Error(fmt::format("llama-server not found at {}", explicit_path->string()));
  }
  if (program) {
    fs::path beside = program->parent_path() / "llama-server";
    if (fs::exists(beside, ec)) return beside;
    // Three levels up from X.app/Contents/MacOS/program is X.app.
    fs::path bundle = program->parent_path().parent_path().parent_path();
    std::string name = bundle.filename().string();
    // The length test keeps size() - 4 from wrapping. Inside a bundle the search ends with an
    // error here and does not go on to the checkout.
    if (utf8_text::is_valid(name) && name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0)
      return Error(
          "llama-server not found in app bundle.\nThe release build requires llama-server at "
          "Contents/MacOS/llama-server.\nPlace the binary there, give its path with --llama-server PATH, or use "
          "--api-url URL for a server that is already running.");
  }
  fs::path dev = checkout / "build" / "llama-server";
  if (fs::exists(dev, ec)) return dev;
  return Error(fmt::format(
      "llama-server not found at {}.\nPlace a llama-server binary there (or next to fennowl-agent), give its path "
      "with --llama-server PATH, or use --api-url URL for a server that is already running.",
      dev.string()));
}

}  // namespace fennowl::orchestrator
