// fennowl-mcp through the built program, answered by an in-process fake
// model server:
//  - the round trip of one `tools/list` on a running server (median);
//  - start-up to the first answer (an `initialize`) (median);
//  - the server's own cost per `tools/call`: the call's round trip less the
//    same command run directly (the fake model answers at once) (median);
//  - a tool call whose command prints a large output (read and compacted in
//    bounded memory): the time per call and the program's peak resident
//    memory, which stays a few megabytes above its idle size however much
//    the command prints.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/runtime.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace {

using namespace fennowl;

// The program sits at the top of the build tree, one level above the
// benchmarks.
std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "fennowl-mcp";
}

using Clock = std::chrono::steady_clock;

double median_us(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A running fennowl-mcp with its standard input and output on pipes.
class Server {
 public:
  Server(const std::filesystem::path& program, const std::string& home, const std::string& url) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string prog = program.string();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "FENNOWL_URL=" + url};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(prog.c_str()), nullptr};
    if (::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return pid_ > 0; }
  // Writes one request line and reads one reply line.
  bool ask(const std::string& line, std::string* reply = nullptr) {
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        if (reply) *reply = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

std::string request(int id, const std::string& method, nlohmann::json params = nullptr) {
  nlohmann::json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r.dump() + "\n";
}

const std::string kInitialize =
    request(0, "initialize",
            {{"protocolVersion", "2024-11-05"}, {"capabilities", nlohmann::json::object()},
             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});

void BM_ToolsListRoundTrip(benchmark::State& state) {
  const auto program = program_path();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("build fennowl-mcp first");
    return;
  }
  fakes::FakeChatServer model;
  test::TempDir home;
  Server server(program, home.path().string(), model.base_url());
  if (!server.ok() || !server.ask(kInitialize)) {
    state.SkipWithError("fennowl-mcp did not start");
    return;
  }
  const std::string line = request(1, "tools/list");
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!server.ask(line)) {
      state.SkipWithError("no reply");
      return;
    }
    times.push_back(micros(Clock::now() - t0));
  }
  state.counters["median_us"] = median_us(times);
}
BENCHMARK(BM_ToolsListRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartUpToFirstAnswer(benchmark::State& state) {
  const auto program = program_path();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("build fennowl-mcp first");
    return;
  }
  fakes::FakeChatServer model;
  test::TempDir home;
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Server server(program, home.path().string(), model.base_url());
    if (!server.ok() || !server.ask(kInitialize)) {
      state.SkipWithError("fennowl-mcp did not answer");
      return;
    }
    const double us = micros(Clock::now() - t0);
    times.push_back(us);
    state.SetIterationTime(us / 1e6);
  }  // closing the input ends the server, outside the measured time
  state.counters["median_us"] = median_us(times);
}
BENCHMARK(BM_StartUpToFirstAnswer)->Unit(benchmark::kMillisecond)->UseManualTime();

// The time to run `sh -c command` directly, as the server does.
double run_directly_us(const std::string& command) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string sh = "/bin/sh", c = "-c", cmd = command;
  std::vector<char*> argv = {sh.data(), c.data(), cmd.data(), nullptr};
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, sh.c_str(), &fa, nullptr, argv.data(), envp) != 0) pid = -1;
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return micros(Clock::now() - t0);
}

void BM_ToolCallOverhead(benchmark::State& state) {
  const auto program = program_path();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("build fennowl-mcp first");
    return;
  }
  fakes::FakeChatServer model;
  model.set_record_bodies(false);
  test::TempDir home;
  Server server(program, home.path().string(), model.base_url());
  if (!server.ok() || !server.ask(kInitialize)) {
    state.SkipWithError("fennowl-mcp did not start");
    return;
  }
  const std::string command = "printf 'hello\\n'";
  const std::string line =
      request(1, "tools/call",
              {{"name", "local_summarize"}, {"arguments", {{"command", command}, {"context_tokens", 100}}}});
  std::vector<double> calls, direct;
  for (auto _ : state) {
    model.push_status(200, R"({"choices":[{"message":{"content":"ok"}}]})");
    const auto t0 = Clock::now();
    std::string reply;
    if (!server.ask(line, &reply) || reply.find("\"ok\"") == std::string::npos) {
      state.SkipWithError("unexpected reply");
      return;
    }
    calls.push_back(micros(Clock::now() - t0));
    direct.push_back(run_directly_us(command));
  }
  state.counters["call_median_us"] = median_us(calls);
  state.counters["command_median_us"] = median_us(direct);
  state.counters["overhead_median_us"] = median_us(calls) - median_us(direct);
}
BENCHMARK(BM_ToolCallOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SummarizeLargeOutput(benchmark::State& state) {
  const auto program = program_path();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("build fennowl-mcp first");
    return;
  }
  const auto megabytes = state.range(0);
  rt::Runtime rt(2, 2);
  fakes::FakeChatServer server;
  server.set_record_bodies(false);
  test::TempDir home;
  const std::string command = "head -c " + std::to_string(megabytes * 1000000) + " /dev/zero | tr '\\0' x";
  const std::string line =
      nlohmann::json{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "local_summarize"}, {"arguments", {{"command", command}, {"context_tokens", 1}}}}}}
          .dump() +
      "\n";
  long peak_kb = 0;
  for (auto _ : state) {
    server.push_status(200, R"({"choices":[{"message":{"content":"ok"}}]})");
    process::Command cmd;
    // Peak memory of the server itself, measured by the shell's time
    // built-in would include the command; /usr/bin/time -f reports the
    // program alone, so the program runs under it when present.
    const bool have_time = std::filesystem::exists("/usr/bin/time");
    cmd.program = have_time ? "/usr/bin/time" : program.string();
    if (have_time) cmd.args = {"-f", "%M", program.string()};
    cmd.env = process::Environment::exactly(
        {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}, {"FENNOWL_URL", server.base_url()}});
    cmd.in = process::Input::bytes(line);
    auto child = process::Child::spawn(cmd);
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    auto done = rt.block_on(child->wait());
    if (!done || !done->status.success()) {
      state.SkipWithError("fennowl-mcp failed");
      return;
    }
    if (have_time) peak_kb = std::max(peak_kb, std::atol(done->err.joined().c_str()));
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * megabytes * 1000000);
}
BENCHMARK(BM_SummarizeLargeOutput)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
