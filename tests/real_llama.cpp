#include "real_llama.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "test_support.h"

namespace fennowl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Lookup {
  RealLlamaFiles files;
  std::string missing;         // why the server or the model cannot be used
  std::string missing_nostop;  // why the second model cannot be used
};

// `variable` when set, else `fallback`; the reason it is unusable, if it is.
fs::path locate(const char* variable, const fs::path& fallback, bool executable, std::string& why) {
  const char* set = std::getenv(variable);
  const fs::path path = set != nullptr && *set != '\0' ? fs::path(set) : fallback;
  std::error_code ec;
  const bool there = fs::is_regular_file(path, ec) && (!executable || ::access(path.c_str(), X_OK) == 0);
  if (!there) {
    why = set != nullptr && *set != '\0'
              ? fmt::format("{} names {}, which is not {}", variable, path.string(),
                            executable ? "an executable file" : "a file")
              : fmt::format(
                    "no real llama-server here: {} is missing (set {} or place the files in ../shared/llama "
                    "beside the checkout)",
                    path.string(), variable);
  }
  return path;
}

const Lookup& lookup() {
  static const Lookup found = [] {
    Lookup l;
    const fs::path dir = fs::path(FENNOWL_SOURCE_DIR "/../shared/llama").lexically_normal();
    std::string why_server, why_model;
    l.files.server = locate("LLAMA_SERVER_BIN", dir / "llama-server", true, why_server);
    l.files.model = locate("LLAMA_TEST_MODEL", dir / "tiny.gguf", false, why_model);
    l.files.model_nostop = locate("LLAMA_TEST_MODEL_NOSTOP", dir / "tiny-nostop.gguf", false, l.missing_nostop);
    l.missing = !why_server.empty() ? why_server : why_model;
    return l;
  }();
  return found;
}

}  // namespace

std::string real_llama_missing(bool nostop) {
  const Lookup& l = lookup();
  if (!l.missing.empty()) return l.missing;
  return nostop ? l.missing_nostop : std::string();
}

const RealLlamaFiles& real_llama_files() {
  if (!lookup().missing.empty()) throw std::logic_error("the real llama-server is not here: " + lookup().missing);
  // Every test that runs the real server carries the label real_llama (and
  // its processor count), which ctest gives by the suite's name.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      info && !std::string_view(info->test_suite_name()).starts_with("RealLlama"))
    throw std::logic_error(std::string("a test that runs the real llama-server belongs to a RealLlama* suite: ") +
                           info->test_suite_name() + "." + info->name());
  return lookup().files;
}

namespace {

PlainResponse plain_request(std::uint16_t port, const std::string& head, const std::string& body,
                            std::chrono::milliseconds limit) {
  PlainResponse r;
  const int fd = connect_loopback(port, limit);
  if (fd < 0) return r;
  const std::string request = head + fmt::format("Host: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port) + body;
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // A test's own requests: small answers, read to the end (the server
    // closes) or to the limit of each read.
    char buf[4096];
    for (ssize_t n; answer.size() < (1u << 20) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return r;
  r.status = std::atoi(answer.c_str() + 9);
  if (const auto end = answer.find("\r\n\r\n"); end != std::string::npos) r.body = answer.substr(end + 4);
  return r;
}

}  // namespace

PlainResponse plain_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  return plain_request(port, fmt::format("GET {} HTTP/1.1\r\n", path), {}, limit);
}

PlainResponse plain_post_json(std::uint16_t port, const std::string& path, const std::string& json,
                              std::chrono::milliseconds limit) {
  return plain_request(port,
                       fmt::format("POST {} HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                   path, json.size()),
                       json, limit);
}

bool port_accepts(std::uint16_t port) {
  const int fd = connect_loopback(port, 2s);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

LlamaServer::LlamaServer(Options options) {
  if (const std::string why = real_llama_missing(); !why.empty()) {
    failure_ = why;
    return;
  }
  model_ = options.model_file.value_or(real_llama_files().model);
  // A free port may be taken by another test before the server binds it:
  // the server then ends at once, and another port is tried.
  for (int attempt = 0;; ++attempt) {
    const std::uint16_t port = options.fixed_port.value_or(free_port());
    if (!spawn(options, port)) return;
    if (!options.wait || wait_healthy()) return;
    const bool taken = log().find("couldn't bind HTTP server socket") != std::string::npos;
    if (!taken || options.fixed_port || attempt >= 4) {
      failure_ = fmt::format("llama-server on port {} did not become healthy; its log ends:\n{}", port, log());
      return;
    }
    stop();
  }
}

LlamaServer::LlamaServer() : LlamaServer(Options{}) {}

LlamaServer::~LlamaServer() { stop(); }

bool LlamaServer::spawn(const Options& options, std::uint16_t port) {
  port_ = port;
  status_.reset();
  std::error_code ec;
  fs::remove(dir_ / "server.log", ec);
  std::vector<std::string> args = {"--model",    model_.string(),
                                   "--host",     "127.0.0.1",
                                   "--port",     std::to_string(port),
                                   "--threads",  std::to_string(kRealLlamaThreads),
                                   "--ctx-size", std::to_string(options.ctx_size),
                                   "--log-file", (dir_ / "server.log").string()};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  const ExecArgs exec(real_llama_files().server.string(), args,
                      {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}});
  pid_ = test::spawn(exec, (dir_ / "stdout.txt").string(), (dir_ / "stderr.txt").string(), "/dev/null",
                     dir_.path().string());
  if (pid_ < 0) failure_ = "fork failed";
  return pid_ > 0;
}

std::string LlamaServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string LlamaServer::log() const {
  // The server writes its log to standard error too, and only there what
  // comes before the log file is open (an argument it refuses).
  std::error_code ec;
  if (fs::exists(dir_ / "server.log", ec)) {
    std::string text = read_file(dir_ / "server.log");
    if (!text.empty()) return text;
  }
  return fs::exists(dir_ / "stderr.txt", ec) ? read_file(dir_ / "stderr.txt") : std::string();
}

bool LlamaServer::exited() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = st;
  return true;
}

bool LlamaServer::wait_healthy(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited()) return false;
    if (plain_get(port_, "/health", 2s).status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void LlamaServer::stop(int signal, std::chrono::seconds limit) {
  if (pid_ <= 0 || exited()) return;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace fennowl::test
