// A stand-in for llama-server, run as a child process by the tests.
//
// It takes llama-server's command line as the real one does: an option it
// does not know, an option without its value, or a value the real server
// refuses (a cache or speculative type, a number) ends it at once with
// status 1 and the real server's message on standard error. It writes a log
// to --log-file (the lines it shares with the real server as that one writes
// them: time, level letter, part and function first) and serves on
// 127.0.0.1 what the real server (build 10600) answers, in the same shapes:
//   GET  /health               200 when ready, else 503 "Loading model"
//   GET  /v1/models            the model as --model names it, with its context
//   GET  /props, GET /slots    the context of each slot and the slot count
//   POST /v1/chat/completions  a fixed answer of five tokens, streamed when
//                              "stream": true, cut at "max_tokens" or at the
//                              end of the slot's context; the token
//                              counts in a last chunk of their own only when
//                              "stream_options" asks for them; a prompt over
//                              a slot's context is refused with 400 and the
//                              real message (about one token per four bytes
//                              of text, and a few for each message)
// A slot's context is --ctx-size (0 or none: the model's trained context) for
// a unified cache, else --ctx-size divided among --parallel slots (4 when not
// given, and then unified unless --no-kv-unified), never more than the
// trained context.
// Behaviour is chosen with environment variables:
//   FAKE_LLAMA_ARGV_FILE   write the arguments there, one per line
//   FAKE_LLAMA_LOG_LINES   write "line 1" ... "line N" to the log at start
//   FAKE_LLAMA_LOG_CRLF    end log lines with "\r\n"
//   FAKE_LLAMA_EXIT        exit at once with this status (after the log)
//   FAKE_LLAMA_BAD_MODEL   when --model's path contains this text: log what
//                          llama-server logs for a truncated model file and
//                          exit with status 1 without serving (after binding
//                          the port, as the real one does)
//   FAKE_LLAMA_HEALTH      "ok" (ready at once), "never" (always 503),
//                          "hang" (accept, never answer), "late:MS" (503 for MS ms)
//                          "seq:503,503,200": these statuses in turn, the last
//                          one repeated; unset: like the real server
//                          loading the tiny model, 503 for its first 100 ms
//                          (standing in for fennowl-proxy: ready at once)
//   FAKE_LLAMA_HEALTH_BODY the body of a 200 health answer
//   FAKE_LLAMA_TERM        "ignore": log SIGTERM and keep running
//   FAKE_LLAMA_ENV_FILE    write the environment there, one VAR=value a line
//   FAKE_LLAMA_STDOUT      print this line on standard output and on standard
//                          error at start
//   FAKE_LLAMA_N_CTX_TRAIN the model's trained context (default 4096)
//   FAKE_LLAMA_LOG_TO      "stderr": the server's own lines go to standard
//                          error only, none reaching the log file (as when
//                          the server ends before its log is written out)
//   FAKE_LLAMA_STDERR_NOISE write this many bytes of one endless line to
//                          standard error first
// "--bind HOST:PORT" (the proxy's option) is taken as the port as well, so
// the program also stands in for fennowl-proxy; it then takes any option.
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
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::json;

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
  static const bool to_stderr = [] {
    const char* to = std::getenv("FAKE_LLAMA_LOG_TO");
    return to != nullptr && std::string(to) == "stderr";
  }();
  const int fd = to_stderr ? 2 : g_log_fd;
  if (fd >= 0) write_all(fd, s + (crlf ? "\r\n" : "\n"));
}

// A line as the real server logs it: the time since its start (minutes,
// seconds, milliseconds, microseconds), its level letter, then the text,
// which names the server's part and the logging function
// ("0.00.038.159 E srv    load_model: failed to load model, 'x.gguf'").
const auto g_started = std::chrono::steady_clock::now();
void server_line(char level, const std::string& text) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_started)
                      .count();
  char time[48];
  std::snprintf(time, sizeof time, "%lld.%02lld.%03lld.%03lld", static_cast<long long>(us / 60000000),
                static_cast<long long>(us / 1000000 % 60), static_cast<long long>(us / 1000 % 1000),
                static_cast<long long>(us % 1000));
  log_line(std::string(time) + " " + level + " " + text);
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

// --- the command line, as llama-server takes it ---------------------------

enum class Value { none, text, integer, cache_type, spec_types, on_off_auto };

struct Option {
  const char* name;  // the long name every spelling maps to
  Value value;
};

// The options our programs and tests pass, under every spelling the real
// server knows them by.
const std::map<std::string, Option>& known_options() {
  static const std::map<std::string, Option> table = [] {
    std::map<std::string, Option> t;
    auto add = [&](std::initializer_list<const char*> names, Value v) {
      const char* main = *names.begin();
      for (const char* n : names) t[n] = Option{main, v};
    };
    add({"--model", "-m"}, Value::text);
    add({"--host"}, Value::text);
    add({"--port"}, Value::integer);
    add({"--ctx-size", "-c"}, Value::integer);
    add({"--n-gpu-layers", "-ngl", "--gpu-layers"}, Value::integer);
    add({"--threads", "-t"}, Value::integer);
    add({"--parallel", "-np"}, Value::integer);
    add({"--cache-type-k", "-ctk"}, Value::cache_type);
    add({"--cache-type-v", "-ctv"}, Value::cache_type);
    add({"--cache-type-k-draft", "-ctkd", "--spec-draft-type-k"}, Value::cache_type);
    add({"--cache-type-v-draft", "-ctvd", "--spec-draft-type-v"}, Value::cache_type);
    add({"--kv-unified", "-kvu"}, Value::none);
    add({"--no-kv-unified", "-no-kvu"}, Value::none);
    add({"--cache-idle-slots"}, Value::none);
    add({"--no-cache-idle-slots"}, Value::none);
    add({"--cache-ram", "-cram"}, Value::integer);
    add({"--log-file"}, Value::text);
    add({"--log-verbosity", "-lv", "--verbosity"}, Value::integer);
    add({"--temp", "--temperature"}, Value::text);
    add({"--top-p"}, Value::text);
    add({"--top-k"}, Value::integer);
    add({"--min-p"}, Value::text);
    add({"--repeat-penalty"}, Value::text);
    add({"--presence-penalty"}, Value::text);
    add({"--reasoning", "-rea"}, Value::on_off_auto);
    add({"--reasoning-budget"}, Value::integer);
    add({"--reasoning-budget-message"}, Value::text);
    add({"--spec-type"}, Value::spec_types);
    add({"--spec-draft-n-max"}, Value::integer);
    add({"--jinja"}, Value::none);
    add({"--no-jinja"}, Value::none);
    add({"--mmproj", "-mm"}, Value::text);
    add({"--alias", "-a"}, Value::text);
    return t;
  }();
  return table;
}

[[noreturn]] void refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n\nto show complete usage, run with -h\n", message.c_str());
  std::exit(1);
}

bool is_integer(const std::string& v) {
  std::size_t i = v.size() > 1 && v[0] == '-' ? 1 : 0;
  return i < v.size() &&
         std::all_of(v.begin() + static_cast<long>(i), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void check_value(const std::string& spelled, Value kind, const std::string& v) {
  static const std::set<std::string> cache_types = {"f32",  "f16",    "bf16", "q8_0", "q4_0",
                                                    "q4_1", "iq4_nl", "q5_0", "q5_1"};
  static const std::set<std::string> spec_types = {"none",          "draft-simple", "draft-eagle3", "draft-mtp",
                                                   "draft-dflash",  "draft-dspark", "ngram-simple", "ngram-map-k",
                                                   "ngram-map-k4v", "ngram-mod",    "ngram-cache"};
  const std::string where = "error while handling argument \"" + spelled + "\": ";
  switch (kind) {
    case Value::integer:
      if (!is_integer(v)) refuse(where + "stoi");
      break;
    case Value::cache_type:
      if (!cache_types.contains(v)) refuse(where + "Unsupported cache type: " + v);
      break;
    case Value::spec_types:
      for (std::size_t at = 0; at <= v.size();) {
        std::size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        const std::string one = v.substr(at, comma - at);
        if (!spec_types.contains(one)) refuse(where + "unknown speculative type: " + one);
        at = comma + 1;
      }
      break;
    case Value::on_off_auto:
      if (v != "on" && v != "off" && v != "auto")
        refuse(where + "error: unknown value for " + spelled + ": '" + v + "'");
      break;
    case Value::none:
    case Value::text:
      break;
  }
}

// The options by their long names (a flag without value maps to "").
std::map<std::string, std::string> parse_llama_options(const std::vector<std::string>& args) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto it = known_options().find(args[i]);
    if (it == known_options().end()) refuse("error: invalid argument: " + args[i]);
    const Option& o = it->second;
    if (o.value == Value::none) {
      out[o.name] = "";
      continue;
    }
    if (i + 1 >= args.size()) refuse("error while handling argument \"" + args[i] + "\": expected value for argument");
    check_value(args[i], o.value, args[i + 1]);
    out[o.name] = args[++i];
  }
  return out;
}

// --- answers --------------------------------------------------------------

std::string respond(int status, const std::string& type, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 204 ? "No Content"
                       : status == 400 ? "Bad Request"
                       : status == 404 ? "Not Found"
                       : status == 500 ? "Internal Server Error"
                                       : "Service Unavailable";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nServer: llama.cpp\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string respond_json(int status, const json& body) {
  return respond(status, "application/json; charset=utf-8", body.dump());
}

json error_body(int code, const std::string& message, const std::string& type) {
  return {{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

struct Serving {
  std::string model;  // as --model gave it
  int slots = 4;
  int slot_ctx = 4096;
  int ctx_train = 4096;
};

// The words of the fixed answer, one token each.
const std::vector<std::string> kAnswer = {"Hello", " from", " the", " fake", " server."};

// About what the real server counts for a conversation.
int prompt_tokens(const json& request) {
  int n = 3;
  if (request.contains("messages") && request["messages"].is_array()) {
    for (const auto& m : request["messages"]) {
      n += 4;
      if (m.contains("content") && m["content"].is_string())
        n += static_cast<int>((m["content"].get_ref<const std::string&>().size() + 3) / 4);
    }
  }
  return n;
}

std::string chat_answer(const Serving& srv, const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded())
    return respond_json(500, error_body(500, "[json.exception.parse_error.101] parse error", "server_error"));
  if (!request.contains("messages"))
    return respond_json(400, error_body(400, "'messages' is required", "invalid_request_error"));
  const int prompt = prompt_tokens(request);
  if (prompt > srv.slot_ctx) {
    json e = error_body(400,
                        "request (" + std::to_string(prompt) + " tokens) exceeds the available context size (" +
                            std::to_string(srv.slot_ctx) + " tokens), try increasing it",
                        "exceed_context_size_error");
    e["error"]["n_prompt_tokens"] = prompt;
    e["error"]["n_ctx"] = srv.slot_ctx;
    return respond_json(400, e);
  }
  // The answer ends at "max_tokens" or at the end of the slot's context,
  // whichever comes first ("length"), else by itself ("stop").
  long long limit = srv.slot_ctx - prompt;
  if (request.contains("max_tokens") && request["max_tokens"].is_number_integer() &&
      request["max_tokens"].get<long long>() >= 0)
    limit = std::min(limit, request["max_tokens"].get<long long>());
  std::size_t n = kAnswer.size();
  std::string finish = "stop";
  if (limit < static_cast<long long>(n)) {
    n = static_cast<std::size_t>(limit);
    finish = "length";
  }
  const json usage = {{"completion_tokens", n},
                      {"prompt_tokens", prompt},
                      {"total_tokens", prompt + static_cast<int>(n)},
                      {"prompt_tokens_details", {{"cached_tokens", 0}}}};
  const json common = {
      {"created", 1797548640}, {"id", "chatcmpl-fake"}, {"model", srv.model}, {"system_fingerprint", "b10600-fake"}};
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += kAnswer[i];

  if (request.value("stream", false)) {
    auto chunk = [&](json choices) {
      json c = common;
      c["choices"] = std::move(choices);
      c["object"] = "chat.completion.chunk";
      return c;
    };
    auto line = [](const json& c) { return "data: " + c.dump() + "\n\n"; };
    std::string sse = line(chunk(json::array(
        {{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"role", "assistant"}, {"content", nullptr}}}}})));
    for (std::size_t i = 0; i < n; ++i)
      sse +=
          line(chunk(json::array({{{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", kAnswer[i]}}}}})));
    sse += line(chunk(json::array({{{"finish_reason", finish}, {"index", 0}, {"delta", json::object()}}})));
    const json options = request.value("stream_options", json::object());
    if (options.is_object() && options.value("include_usage", false)) {
      json c = chunk(json::array());
      c["usage"] = usage;
      sse += line(c);
    }
    sse += "data: [DONE]\n\n";
    return respond(200, "text/event-stream", sse);
  }
  json whole = common;
  whole["choices"] =
      json::array({{{"finish_reason", finish}, {"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}});
  whole["object"] = "chat.completion";
  whole["usage"] = usage;
  return respond_json(200, whole);
}

std::string models_answer(const Serving& srv) {
  json model = {{"id", srv.model},
                {"aliases", {srv.model}},
                {"tags", json::array()},
                {"object", "model"},
                {"created", 1797548640},
                {"owned_by", "llamacpp"},
                {"meta",
                 {{"vocab_type", 1},
                  {"n_vocab", 32064},
                  {"n_ctx", srv.slot_ctx},
                  {"n_ctx_train", srv.ctx_train},
                  {"n_embd", 64},
                  {"n_params", 4178240},
                  {"size", 16712960},
                  {"ftype", "all F32"}}}};
  json listed = {{"name", srv.model}, {"model", srv.model}, {"type", "model"}, {"capabilities", {"completion"}}};
  return respond_json(200, {{"models", {listed}}, {"object", "list"}, {"data", {model}}});
}

std::string props_answer(const Serving& srv) {
  return respond_json(200, {{"default_generation_settings", {{"n_ctx", srv.slot_ctx}, {"params", json::object()}}},
                            {"total_slots", srv.slots},
                            {"model_alias", srv.model},
                            {"model_path", srv.model},
                            {"endpoint_slots", true},
                            {"build_info", "b10600-fake"}});
}

std::string slots_answer(const Serving& srv) {
  json slots = json::array();
  for (int i = 0; i < srv.slots; ++i)
    slots.push_back({{"id", i}, {"n_ctx", srv.slot_ctx}, {"speculative", false}, {"is_processing", false}});
  return respond_json(200, slots);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string port_text, log_file;
  Serving srv;
  const bool as_proxy = std::find(args.begin(), args.end(), "--bind") != args.end();
  if (as_proxy) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--bind") port_text = args[i + 1].substr(args[i + 1].rfind(':') + 1);
  } else {
    const auto options = parse_llama_options(args);
    auto get = [&](const char* name) -> std::optional<std::string> {
      const auto it = options.find(name);
      return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    port_text = get("--port").value_or("8080");
    log_file = get("--log-file").value_or("");
    srv.model = get("--model").value_or("");
    srv.ctx_train = std::atoi(env_or("FAKE_LLAMA_N_CTX_TRAIN", "4096").c_str());
    const int parallel = get("--parallel") ? std::atoi(get("--parallel")->c_str()) : -1;
    srv.slots = parallel > 0 ? parallel : 4;
    const bool unified = get("--kv-unified") || (parallel <= 0 && !get("--no-kv-unified"));
    int ctx = get("--ctx-size") ? std::atoi(get("--ctx-size")->c_str()) : 0;
    if (ctx <= 0) ctx = srv.ctx_train;
    srv.slot_ctx = std::min(unified ? ctx : ctx / srv.slots, srv.ctx_train);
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

  if (const long noise = std::atol(env_or("FAKE_LLAMA_STDERR_NOISE", "0").c_str()); noise > 0) {
    const std::string piece(64 * 1024, 'x');
    for (long left = noise; left > 0; left -= static_cast<long>(piece.size()))
      write_all(2, piece.substr(0, static_cast<std::size_t>(std::min<long>(left, static_cast<long>(piece.size())))));
  }
  int lines = std::atoi(env_or("FAKE_LLAMA_LOG_LINES", "0").c_str());
  for (int i = 1; i <= lines; ++i) log_line("line " + std::to_string(i));

  if (const char* code = std::getenv("FAKE_LLAMA_EXIT")) return std::atoi(code);
  int port = std::atoi(port_text.c_str());
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
    server_line('E', "srv         start: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + port_text);
    server_line('E', "srv  llama_server: exiting due to HTTP server error");
    return 1;
  }
  const std::string& model = srv.model;
  if (const char* bad = std::getenv("FAKE_LLAMA_BAD_MODEL"); bad && *bad && model.find(bad) != std::string::npos) {
    // What build 10600 logs for a model file cut short (it tries twice),
    // after it bound its port.
    server_line('W', "srv  llama_server: CORS is set to allow all origins ('*') and no API key is set");
    server_line('I', "srv    load_model: loading model '" + model + "'");
    const std::string bounds =
        "llama_model_load: error loading model: tensor 'token_embd.weight' data is not within the file bounds, "
        "model is corrupted or incomplete";
    server_line('E', bounds);
    server_line('E', "llama_model_load_from_file_impl: failed to load model");
    server_line('E', "common_fit_params: encountered an error while trying to fit params to free device memory: "
                     "failed to load model");
    server_line('E', bounds);
    server_line('E', "llama_model_load_from_file_impl: failed to load model");
    server_line('E', "cmn  common_init_: failed to load model '" + model + "'");
    server_line('E', "srv    load_model: failed to load model, '" + model + "'");
    server_line('I', "srv    operator(): operator(): cleaning up before exit...");
    server_line('E', "srv  llama_server: exiting due to model loading error");
    return 1;
  }

  server_line('I', "srv  llama_server: listening on http://127.0.0.1:" + port_text);

  const std::string health = env_or("FAKE_LLAMA_HEALTH", as_proxy ? "ok" : "late:100");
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
          write_all(c, respond(status, "application/json; charset=utf-8", ""));
          ::close(c);
          continue;
        }
      }
      out = ready ? respond(200, "application/json; charset=utf-8", health_body)
                  : respond(503, "application/json; charset=utf-8",
                            R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})");
    } else if (method == "GET" && target == "/v1/models") {
      out = models_answer(srv);
    } else if (method == "GET" && target == "/props") {
      out = props_answer(srv);
    } else if (method == "GET" && target == "/slots") {
      out = slots_answer(srv);
    } else if (method == "POST" && target == "/v1/chat/completions") {
      out = chat_answer(srv, body);
    } else {
      out = respond(404, "application/json; charset=utf-8",
                    R"({"error":{"message":"File Not Found","type":"not_found_error","code":404}})");
    }
    write_all(c, out);
    ::close(c);
  }
}
