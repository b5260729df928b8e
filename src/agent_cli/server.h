// The agent's own llama-server: where the program is, and a manager that owns
// one llama-server child on 127.0.0.1 (start with health wait, stop, restart
// with other settings, log tail).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/runtime.h"
#include "agent_cli/server_config.h"

namespace fennowl::server {

using config::ServerConfig;

// Waits and time-outs of the manager. The defaults are the product's values;
// tests shorten them.
struct Timing {
  std::chrono::milliseconds health_deadline{60'000};  // whole health wait
  std::chrono::milliseconds request_timeout{2'000};   // one GET /health
  std::chrono::milliseconds poll_interval{500};       // between health requests
  std::chrono::milliseconds stop_grace{5'000};        // SIGTERM to SIGKILL
};

// Binds a listener on 127.0.0.1:`port` (with SO_REUSEADDR, so connections in
// TIME_WAIT from an earlier server do not block a restart) and closes it.
// Fails with the user-facing "Port ... is already in use" message.
Status probe_port(std::uint16_t port);

// "exit status: N" or "signal: N (SIGNAME)" for a waitpid() status.
std::string describe_wait_status(int status);

// The context size each slot of the server at `base_url` runs with, as its
// GET /props reports it ("n_ctx" of "default_generation_settings"); nothing
// when it does not answer within `timeout` or says no positive number.
rt::Task<std::optional<std::uint32_t>> served_context_size(std::string base_url,
                                                           std::chrono::milliseconds timeout);

class ServerManager {
 public:
  // `log_dir` is the engine log folder; each start writes a new
  // llama-server-<time>.log there.
  ServerManager(ServerConfig config, std::filesystem::path program, std::filesystem::path log_dir);
  // Kills a running child (SIGKILL, without waiting).
  ~ServerManager();
  ServerManager(ServerManager&& other) noexcept;
  ServerManager& operator=(ServerManager&& other) noexcept;
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Probes the port, spawns llama-server and waits until it is healthy. A
  // failed start leaves the spawned child in place (dropping the manager or
  // stop() ends it).
  rt::Task<Status> start();
  // SIGTERM, up to the grace period, then SIGKILL; never fails.
  rt::Task<void> stop();
  // stop(), new settings, start().
  rt::Task<Status> swap_model(ServerConfig config);
  // Polls GET /health until 2xx, the child's exit, or the deadline.
  rt::Task<Status> wait_for_health();

  // The last `n` lines of the current log file joined with "\n"; none when
  // there is no log, it is empty or not UTF-8.
  std::optional<std::string> tail_log(std::size_t n) const;

  const ServerConfig& config() const { return config_; }
  const std::filesystem::path& program() const { return program_; }
  const std::optional<std::filesystem::path>& log_path() const { return log_path_; }
  // Process id of the child while it has not been reaped.
  std::optional<int> pid() const;

  void set_timing(Timing timing) { timing_ = timing; }
  // Variables added to (or replacing in) the inherited environment of the child.
  void set_child_env(std::vector<std::pair<std::string, std::string>> vars) { child_env_ = std::move(vars); }

 private:
  void kill_now() noexcept;

  ServerConfig config_;
  std::filesystem::path program_;
  std::filesystem::path log_dir_;
  std::optional<std::filesystem::path> log_path_;
  std::optional<process::Child> child_;
  Timing timing_;
  std::vector<std::pair<std::string, std::string>> child_env_;
};

}  // namespace fennowl::server

namespace fennowl::orchestrator {

// The llama-server program: the explicit path (only that), else next to the
// running program, else (outside an app bundle) the source checkout's
// build/llama-server.
Result<std::filesystem::path> find_llama_server(const std::optional<std::filesystem::path>& explicit_path);
Result<std::filesystem::path> find_llama_server(const std::optional<std::filesystem::path>& explicit_path,
                                                const std::optional<std::filesystem::path>& program,
                                                const std::filesystem::path& checkout);

}  // namespace fennowl::orchestrator
