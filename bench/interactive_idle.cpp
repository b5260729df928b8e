// An interactive fennowl-agent session in local mode (fake llama-server),
// left idle at the prompt: CPU time the agent uses meanwhile (target: under
// 1% of one core) and its peak memory.
//
//   bench_interactive_idle [seconds]   (default 30)
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using fennowl::test::free_port;

// User + system CPU time of `pid` in seconds, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so the split starts after the
  // last ')'. Skipping two characters drops ") " and makes the state fields[0]. An unreadable stat
  // file gives empty text and so -1.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the command: state is field 3, utime 14 and stime 15 (1-based).
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Field k of the stat line sits at index k - 3, so 14 and 15 become 11 and 12. With 100 ticks
  // per second, 250 user and 50 system ticks give 3.0 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Returns the raw rest of the line, with its leading whitespace and unit, which is why the final
// printf puts no space before it. Matching the name together with its colon keeps a longer field
// name from matching. A missing field gives "?".
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  fennowl::test::TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home / "Library/Application Support/Fennowl/models");
  fs::create_directories(tmp / "proj");
  fs::create_directories(tmp / "Fennowl.app/Contents/MacOS");
  const fs::path program = tmp / "Fennowl.app/Contents/MacOS/fennowl-agent";
  fs::copy_file(FENNOWL_AGENT_PATH, program);
  fennowl::test::write_file(home / "Library/Application Support/Fennowl/models/test-model.gguf", "GGUF");
  // Two values here are tied to other lines: "filename" to the model file written just above, and
  // "name" to the prompt text that the start-up loop waits for.
  fennowl::test::write_file(
      tmp / "Fennowl.app/Contents/Resources/model-manifest.json",
      R"({"version":1,"default_model":"test","models":[{"id":"test","name":"Test Model",)"
      R"("filename":"test-model.gguf","quant":"Q4_K_M","size_bytes":1610612736,"sha256":"x",)"
      R"("url":"https://example.invalid/m","min_ram_gb":0,"ctx_size":4096,"n_gpu_layers":99,)"
      R"("app_support_subdir":"Fennowl/models","tier":"small"}]})");

  std::vector<std::string> args{program.string(), "proj", "--llama-server", FAKE_LLAMA_SERVER_PATH, "--port",
                                std::to_string(free_port())};
  // av and ev only point into the strings of args and env, so those vectors must stay alive and
  // unchanged until execve.
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  // This is the agent's whole environment: nothing is inherited from the caller, and HOME leads
  // into the temporary folder.
  std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=xterm", "NO_COLOR=1"};
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  const std::string cwd = tmp.path().string();

  int fd = -1;
  // The child gets the pseudo-terminal as its standard streams and controlling terminal; the
  // parent talks to it through fd.
  const pid_t pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // _exit skips the destructors and exit handlers copied from the parent, so a failed child does
    // not delete the temporary folder.
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(av[0], av.data(), ev.data());
    _exit(127);
  }

  std::string out;
  // Waits up to the given time, then does at most one read. Calling it throughout the session
  // keeps the terminal's buffer from filling and blocking the agent's writes.
  auto pump = [&](std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  };
  const auto start_deadline = std::chrono::steady_clock::now() + 30s;
  while (out.find("CV (Test Model) > ") == std::string::npos && std::chrono::steady_clock::now() < start_deadline)
    pump(50ms);
  if (out.find("CV (Test Model) > ") == std::string::npos) {
    std::fprintf(stderr, "the session did not reach its prompt:\n%s\n", out.c_str());
    ::kill(pid, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(1s);  // start-up work (classifier load attempt) settles

  const double cpu0 = cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) pump(200ms);
  const double cpu1 = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Memory is read before the agent is told to stop, since an exited process no longer reports
  // these fields.
  const std::string hwm = status_field(pid, "VmHWM");
  const std::string rss = status_field(pid, "VmRSS");

  const char ctrl_c = '\x03';
  (void)::write(fd, &ctrl_c, 1);
  int st = 0;
  const auto end_deadline = std::chrono::steady_clock::now() + 15s;
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end_deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    pump(20ms);
  }

  const double used = cpu1 - cpu0;
  std::printf("idle at the prompt: %.1f s wall\n", wall);
  std::printf("fennowl-agent CPU time: %.3f s (%.3f%% of one core; target < 1%%)\n", used, 100.0 * used / wall);
  std::printf("fennowl-agent peak memory (VmHWM):%s, resident now (VmRSS):%s\n", hwm.c_str(), rss.c_str());
  ::close(fd);
  // 0.15 s of CPU over 30 s is 0.005, which passes. Status 2 means the target was missed, while 1
  // means the prompt never appeared.
  return used / wall < 0.01 ? 0 : 2;
}
