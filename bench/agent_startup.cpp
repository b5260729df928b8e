// Start-up cost of the whole fennowl-agent process: `fennowl-agent PROJECT -p
// hi --api-url URL` against a fake chat-completions server that answers at
// once, timed from spawn to exit and measured for peak memory (wait4's
// rusage). Prints the median of repeated runs and the largest peak memory.
//
// The embedding model is not there (no FENNOWL_EMBEDDING_CACHE_DIR, no
// bundle folder beside the build tree): the route classifier fails to build
// and ONNX Runtime is never opened, so this is the start-up every run pays
// before any model is used. The program must not be linked against ONNX
// Runtime (it is opened at run time when a model exists); the benchmark says
// whether it is.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace sse = fennowl::fakes::sse;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 3;
constexpr int kRuns = 40;
constexpr double kTargetMs = 25.0;
constexpr double kTargetMb = 10.0;

struct Sample {
  double ms = 0;
  double max_rss_mb = 0;
  int status = -1;
};

Sample run_once(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  Sample s;
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return s;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

// True when the dynamic linker would load ONNX Runtime with the program.
bool linked_to_onnxruntime(const std::string& program) {
  const std::string cmd = "ldd '" + program + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out.find("onnxruntime") != std::string::npos;
}

}  // namespace

int main() {
  fennowl::test::TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "proj");
  fennowl::fakes::FakeChatServer server;
  for (int i = 0; i < kWarmup + kRuns; ++i)
    server.push_sse({sse::content("hi"), sse::finish("stop"), sse::done()});

  const std::vector<std::string> args{FENNOWL_AGENT_PATH, (tmp / "proj").string(), "-p", "hi", "--api-url",
                                      server.base_url()};
  const std::vector<std::string> env{"HOME=" + (tmp / "home").string(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};

  std::vector<Sample> samples;
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    Sample s = run_once(args, env);
    if (s.status != 0) {
      std::fprintf(stderr, "run %d failed (status %d)\n", i, s.status);
      return 1;
    }
    if (i >= kWarmup) samples.push_back(s);
  }

  std::vector<double> ms;
  double peak = 0;
  for (const auto& s : samples) {
    ms.push_back(s.ms);
    peak = std::max(peak, s.max_rss_mb);
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p90 = ms[ms.size() * 9 / 10];
  fmt::print("agent start-up, whole process, no embedding model ({} runs after {} warm-up)\n", kRuns, kWarmup);
  const bool linked = linked_to_onnxruntime(FENNOWL_AGENT_PATH);
  fmt::print("  linked against ONNX Runtime: {}\n", linked ? "yes (it should be opened at run time only)" : "no");
  fmt::print("  exec to exit: median {:.1f} ms, p90 {:.1f} ms, min {:.1f} ms, max {:.1f} ms  (target <= {:.0f} ms: {})\n",
             median, p90, ms.front(), ms.back(), kTargetMs, median <= kTargetMs ? "met" : "MISSED");
  fmt::print("  peak memory:  {:.1f} MB  (target <= {:.0f} MB: {})\n", peak, kTargetMb,
             peak <= kTargetMb ? "met" : "MISSED");
  return 0;
}
