// A stand-in for llama-server, run as a child process by the tests.
//
// It takes llama-server's command line (only --port and --log-file matter),
// writes a log to --log-file and serves on 127.0.0.1:
//   GET  /health               200 when ready, else 503
//   GET  /v1/models            one model named after --model's file name
//   POST /v1/chat/completions  a fixed answer, streamed when "stream": true
// Behaviour is chosen with environment variables:
//   FAKE_LLAMA_ARGV_FILE   write the arguments there, one per line
//   FAKE_LLAMA_LOG_LINES   write "line 1" ... "line N" to the log at start
//   FAKE_LLAMA_LOG_CRLF    end log lines with "\r\n"
//   FAKE_LLAMA_EXIT        exit at once with this status (after the log)
//   FAKE_LLAMA_BAD_MODEL   when --model's path contains this text: log what
//                          llama-server logs for a truncated model file and
//                          exit with status 1 without serving
//   FAKE_LLAMA_HEALTH      "ok" (default), "never" (always 503),
//                          "hang" (accept, never answer), "late:MS" (503 for MS ms)
//                          "seq:503,503,200": these statuses in turn, the last
//                          one repeated
//   FAKE_LLAMA_HEALTH_BODY the body of a 200 health answer
//   FAKE_LLAMA_TERM        "ignore": log SIGTERM and keep running
//   FAKE_LLAMA_ENV_FILE    write the environment there, one VAR=value a line
//   FAKE_LLAMA_STDOUT      print this line on standard output and on standard
//                          error at start
// "--bind HOST:PORT" (the proxy's option) is taken as the port as well, so
// the program also stands in for fennowl-proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

int g_log_fd = -1;
bool g_ignore_term = false;

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void log_line(const std::string& s) {
  static const bool crlf = std::getenv("FAKE_LLAMA_LOG_CRLF") != nullptr;
  if (g_log_fd >= 0) write_all(g_log_fd, s + (crlf ? "\r\n" : "\n"));
}

void on_term(int) {
  static const char msg[] = "received SIGTERM\n";
  if (g_log_fd >= 0) {
    ssize_t n = ::write(g_log_fd, msg, sizeof msg - 1);
    (void)n;
  }
  if (!g_ignore_term) _exit(0);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string respond(int status, const std::string& type, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 204 ? "No Content"
                       : status == 404 ? "Not Found"
                                       : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port_text, log_file, model;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") port_text = args[i + 1];
    if (args[i] == "--log-file") log_file = args[i + 1];
    if (args[i] == "--model") model = args[i + 1];
    if (args[i] == "--bind") port_text = args[i + 1].substr(args[i + 1].rfind(':') + 1);
  }
  if (const char* path = std::getenv("FAKE_LLAMA_ENV_FILE")) {
    if (std::FILE* f = std::fopen(path, "w")) {
      for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "%s\n", *e);
      std::fclose(f);
    }
  }
  if (const char* text = std::getenv("FAKE_LLAMA_STDOUT")) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
  }

  if (const char* path = std::getenv("FAKE_LLAMA_ARGV_FILE")) {
    if (std::FILE* f = std::fopen(path, "w")) {
      for (const auto& a : args) std::fprintf(f, "%s\n", a.c_str());
      std::fclose(f);
    }
  }
  if (!log_file.empty()) g_log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  g_ignore_term = env_or("FAKE_LLAMA_TERM", "") == "ignore";
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int lines = std::atoi(env_or("FAKE_LLAMA_LOG_LINES", "0").c_str());
  for (int i = 1; i <= lines; ++i) log_line("line " + std::to_string(i));

  if (const char* code = std::getenv("FAKE_LLAMA_EXIT")) return std::atoi(code);
  if (const char* bad = std::getenv("FAKE_LLAMA_BAD_MODEL"); bad && *bad && model.find(bad) != std::string::npos) {
    log_line("build: 6100 (fake) with cc for x86_64-linux-gnu");
    log_line("llama_model_loader: loaded meta data with 38 key-value pairs and 399 tensors from " + model);
    log_line("gguf_init_from_file_impl: tensor 'output.weight' data is not within the file bounds, "
             "model is corrupted or incomplete");
    log_line("gguf_init_from_file_impl: failed to read tensor data");
    log_line("llama_model_load: error loading model: llama_model_loader: failed to load model from " + model);
    log_line("llama_model_load_from_file_impl: failed to load model");
    log_line("common_init_from_params: failed to load model '" + model + "'");
    log_line("srv    load_model: failed to load model, '" + model + "'");
    log_line("main: exiting due to model loading error");
    return 1;
  }

  int port = std::atoi(port_text.c_str());
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
    log_line("error: couldn't bind HTTP server socket, port: " + port_text);
    return 1;
  }
  log_line("server is listening on http://127.0.0.1:" + port_text);

  const std::string health = env_or("FAKE_LLAMA_HEALTH", "ok");
  const auto started = std::chrono::steady_clock::now();
  long late_ms = health.rfind("late:", 0) == 0 ? std::atol(health.c_str() + 5) : 0;
  std::vector<int> sequence;
  if (health.rfind("seq:", 0) == 0) {
    for (std::size_t at = 4; at < health.size();) {
      std::size_t comma = health.find(',', at);
      if (comma == std::string::npos) comma = health.size();
      sequence.push_back(std::atoi(health.substr(at, comma - at).c_str()));
      at = comma + 1;
    }
  }
  std::size_t health_requests = 0;
  const std::string health_body = env_or("FAKE_LLAMA_HEALTH_BODY", R"({"status":"ok"})");
  std::vector<int> held;  // connections left unanswered

  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
      header_end = req.find("\r\n\r\n");
    }
    if (header_end == std::string::npos) {
      ::close(c);
      continue;
    }
    std::size_t content_length = 0;
    if (auto p = req.find("Content-Length:"); p != std::string::npos && p < header_end)
      content_length = std::strtoul(req.c_str() + p + 15, nullptr, 10);
    else if (auto q = req.find("content-length:"); q != std::string::npos && q < header_end)
      content_length = std::strtoul(req.c_str() + q + 15, nullptr, 10);
    while (req.size() < header_end + 4 + content_length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = req.substr(0, req.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.find(' ', method.size() + 1) - method.size() - 1);
    std::string body = req.substr(header_end + 4);
    log_line("request: " + method + " " + target);

    std::string out;
    if (target == "/health") {
      if (health == "hang") {
        held.push_back(c);
        continue;
      }
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      bool ready = health == "ok" || (late_ms > 0 && elapsed >= late_ms);
      if (!sequence.empty()) {
        int status = sequence[std::min(health_requests, sequence.size() - 1)];
        ++health_requests;
        ready = status == 200;
        if (!ready && status != 503) {
          write_all(c, respond(status, "application/json", ""));
          ::close(c);
          continue;
        }
      }
      out = ready ? respond(200, "application/json", health_body)
                  : respond(503, "application/json",
                            R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    } else if (method == "GET" && target == "/v1/models") {
      std::string id = model.substr(model.find_last_of('/') + 1);
      out = respond(200, "application/json",
                    R"({"object":"list","data":[{"id":")" + id + R"(","object":"model","owned_by":"llamacpp"}]})");
    } else if (method == "POST" && target == "/v1/chat/completions") {
      bool stream = body.find("\"stream\":true") != std::string::npos ||
                    body.find("\"stream\": true") != std::string::npos;
      if (stream) {
        std::string sse =
            "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hello from the fake "
            "server.\"},\"finish_reason\":null}]}\n\n"
            "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":"
            "1,\"completion_tokens\":5,\"total_tokens\":6}}\n\n"
            "data: [DONE]\n\n";
        out = respond(200, "text/event-stream", sse);
      } else {
        out = respond(200, "application/json",
                      R"({"id":"chatcmpl-fake","object":"chat.completion","choices":[{"index":0,"message":)"
                      R"({"role":"assistant","content":"Hello from the fake server."},"finish_reason":"stop"}],)"
                      R"("usage":{"prompt_tokens":1,"completion_tokens":5,"total_tokens":6}})");
      }
    } else {
      out = respond(404, "application/json", R"({"error":{"code":404,"message":"File Not Found"}})");
    }
    write_all(c, out);
    ::close(c);
  }
}
