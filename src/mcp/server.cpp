#include "mcp/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/background_jobs.h"
#include "base/process.h"
#include "base/utf8_text.h"
#include "mcp/discovery.h"
#include "mcp/handlers.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"
#include "provider.h"

namespace fennowl::mcp {

namespace {

std::optional<std::string> env_text(std::string_view name) {
  auto v = env::get(name);
  if (v && !utf8_text::is_valid(*v)) return std::nullopt;
  return v;
}

// Most seconds, and milliseconds, a limit may be set to: a year.
constexpr std::int64_t kYearSeconds = 365LL * 24 * 3600;
constexpr std::int64_t kYearMilliseconds = kYearSeconds * 1000;

// The variable as a whole number from 1 to `most`; nothing when it is
// unset. A value that is set but not such a number is said on standard
// error and not used.
std::optional<std::int64_t> whole_number(std::string_view name, std::int64_t most) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 1 || value > most) {
    std::string line = fmt::format("fennowl-mcp: {} is not a whole number from 1 to {}; it is ignored\n", name, most);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return std::nullopt;
  }
  return value;
}

int fail_start(std::string_view message) {
  std::string text(message);
  text += '\n';
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
  return 1;
}

// The reply of every request but tools/call; the empty text when none is
// due.
std::string answer_now(const JsonRpcRequest& req) {
  const std::string_view id = req.id ? std::string_view(*req.id) : std::string_view("null");
  std::string reply;
  if (req.method == "initialize") {
    reply = result_line(id, initialize_result(tools::instructions()));
  } else if (req.method == "notifications/initialized" || req.method == "notifications/cancelled") {
    return {};
  } else if (req.method == "ping") {
    reply = result_line(id, nlohmann::json::object());
  } else if (req.method == "tools/list") {
    reply = result_line(id, tools::tool_definitions());
  } else {
    reply = error_line(id, kMethodNotFound, "Method not found: " + excerpt(req.method));
  }
  // A message without an id is a notification: carried out, never answered.
  return req.id ? reply : std::string();
}

// The id's value, for matching a cancellation's requestId.
nlohmann::json id_value(const std::string& id_text) {
  return nlohmann::json::parse(id_text, nullptr, /*allow_exceptions=*/false);
}

// What a running tools/call shares with the loop.
struct CallState {
  handlers::Cancellation cancellation;
  std::mutex mu;
  std::optional<ToolResult> result;
  bool ended = false;
  std::exception_ptr failure;
};

rt::Task<void> run_call(std::shared_ptr<CallState> state, std::string name, nlohmann::json arguments,
                        const McpLlmClient& client, ActivityLogger& logger, tools::Settings settings) {
  ToolResult r =
      co_await tools::dispatch(std::move(name), std::move(arguments), client, logger, settings, &state->cancellation);
  std::lock_guard lock(state->mu);
  state->result = std::move(r);
}

// A request line waiting for the running call to end.
struct Waiting {
  std::string line;
  // For a request with an id: the id's value (for a cancellation).
  std::optional<nlohmann::json> id;
  bool cancelled = false;
};

// Requests wait, in order, while a call runs; reading pauses past these.
constexpr std::size_t kMaxWaitingLines = 1024;
constexpr std::size_t kMaxWaitingBytes = 2 * kMaxLineBytes;

class Loop {
 public:
  Loop(std::FILE* out, rt::Runtime& runtime, const McpLlmClient& client, ActivityLogger& logger,
       const tools::Settings& settings)
      : out_(out), runtime_(runtime), client_(client), logger_(logger), settings_(settings),
        done_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Loop() {
    if (done_fd_ >= 0) ::close(done_fd_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool ready() const { return done_fd_ >= 0; }
  int done_fd() const { return done_fd_; }
  bool busy() const { return running_ != nullptr || !waiting_.empty(); }
  bool can_take_more() const { return waiting_.size() < kMaxWaitingLines && waiting_bytes_ < kMaxWaitingBytes; }

  void write(std::string_view reply) {
    if (reply.empty()) return;
    (void)std::fwrite(reply.data(), 1, reply.size(), out_);
    (void)std::fflush(out_);
  }

  // One line from the client (without its line feed).
  void on_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (utf8_text::is_valid(line) && utf8_text::is_blank(line)) return;
    auto parsed = read_request(line);
    auto* req = std::get_if<JsonRpcRequest>(&parsed);
    // A ping and a cancellation are seen to at once, even while a call runs.
    if (req && req->method == "ping") return write(answer_now(*req));
    if (req && req->method == "notifications/cancelled") return cancel(req->params);
    if (!busy()) return handle(std::move(parsed));
    Waiting w;
    w.line = std::string(line);
    if (req && req->id) w.id = id_value(*req->id);
    waiting_bytes_ += w.line.size();
    waiting_.push_back(std::move(w));
  }

  // The running call has ended: its reply, then the requests that waited.
  void on_call_end() {
    std::uint64_t count = 0;
    (void)!::read(done_fd_, &count, sizeof count);
    if (!running_) return;
    std::optional<ToolResult> result;
    std::exception_ptr failure;
    {
      std::lock_guard lock(running_->state->mu);
      if (!running_->state->ended) return;
      result = std::move(running_->state->result);
      failure = running_->state->failure;
    }
    // A cancelled call is not answered: the client gave up on it.
    if (!running_->state->cancellation.cancelled()) {
      if (!result) result = ToolResult::error("Failed to run command: " + rt::describe_exception(failure));
      if (running_->id) write(result_line(*running_->id, result->to_json()));
    }
    running_.reset();
    while (!running_ && !waiting_.empty()) {
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= w.line.size();
      // Nor is a request cancelled while it waited (it is not carried out).
      if (!w.cancelled) handle(read_request(w.line));
    }
  }

  // Waits for the running call and those that wait behind it (at the end
  // of input).
  void finish() {
    while (running_) {
      pollfd p{done_fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      on_call_end();
    }
  }

 private:
  struct Running {
    std::optional<std::string> id;
    std::optional<nlohmann::json> id_value;
    std::shared_ptr<CallState> state;
    rt::SpawnedTask task;
  };

  void handle(std::variant<JsonRpcRequest, BadRequest> parsed) {
    if (auto* bad = std::get_if<BadRequest>(&parsed)) return write(error_line(bad->id, bad->code, bad->message));
    JsonRpcRequest& req = std::get<JsonRpcRequest>(parsed);
    if (req.method == "tools/call") return start_call(std::move(req));
    write(answer_now(req));
  }

  void start_call(JsonRpcRequest req) {
    std::string name;
    nlohmann::json arguments = nlohmann::json::object();
    if (req.params.is_object()) {
      if (const auto it = req.params.find("name"); it != req.params.end() && it->is_string()) {
        name = it->get<std::string>();
      }
      if (const auto it = req.params.find("arguments"); it != req.params.end()) arguments = std::move(*it);
    }
    auto running = std::make_unique<Running>();
    running->id = req.id;
    if (req.id) running->id_value = id_value(*req.id);
    running->state = std::make_shared<CallState>();
    auto on_end = [fd = done_fd_, state = running->state](std::exception_ptr failure) {
      {
        std::lock_guard lock(state->mu);
        state->ended = true;
        state->failure = failure;
      }
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    };
    running->task = rt::spawn(
        runtime_.executor(), "tools/call",
        run_call(running->state, std::move(name), std::move(arguments), client_, logger_, settings_),
        std::move(on_end));
    running_ = std::move(running);
  }

  // A notifications/cancelled: the running call, or a request that waits,
  // whose id is params.requestId. A call that has completed its work (and
  // written its activity line) is answered all the same.
  void cancel(const nlohmann::json& params) {
    if (!params.is_object()) return;
    const auto it = params.find("requestId");
    if (it == params.end()) return;
    if (running_ && running_->id_value && *running_->id_value == *it) {
      // Kills the command's group; stopping the task drops a model request.
      if (running_->state->cancellation.cancel()) running_->task.stop();
      return;
    }
    for (auto& w : waiting_) {
      if (w.id && *w.id == *it) w.cancelled = true;
    }
  }

  std::FILE* out_;
  rt::Runtime& runtime_;
  const McpLlmClient& client_;
  ActivityLogger& logger_;
  const tools::Settings& settings_;
  int done_fd_;
  std::unique_ptr<Running> running_;
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
};

}  // namespace

void serve(int in_fd, std::FILE* out, rt::Runtime& runtime, const McpLlmClient& client, ActivityLogger& logger,
           const tools::Settings& settings) {
  Loop loop(out, runtime, client, logger, settings);
  if (!loop.ready()) return;
  std::string line;
  // Past the longest line the rest of it is skipped, never held.
  bool skipping = false;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    pollfd fds[2] = {{loop.done_fd(), POLLIN, 0}, {in_fd, POLLIN, 0}};
    // While too many requests wait, the input waits too.
    const nfds_t n = loop.can_take_more() ? 2 : 1;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) loop.on_call_end();
    if (n < 2 || fds[1].revents == 0) continue;
    const ssize_t got = ::read(in_fd, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    std::string_view data(buf.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (!skipping && line.size() + piece.size() > kMaxLineBytes) {
        skipping = true;
        std::string().swap(line);
        loop.write(error_line("null", kParseError,
                              fmt::format("Parse error: the request line is longer than {} bytes; it is skipped",
                                          kMaxLineBytes)));
      }
      if (!skipping) line.append(piece);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (!skipping) loop.on_line(line);
      skipping = false;
      line.clear();
      if (line.capacity() > (1u << 20)) std::string().swap(line);
    }
  }
  // A last line without its line feed is still a request.
  if (!skipping && !line.empty()) loop.on_line(line);
  // The call under way and those that wait are carried out and answered.
  loop.finish();
}

int run_main() {
  (void)env::snapshot();
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP end a running command's group before the
  // program ends as the signal would have.
  process::install_termination_handlers();
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    return fail_start(std::string("Failed building the Runtime: ") + e.what());
  }

  std::string base_url;
  if (auto url = env_text("FENNOWL_URL")) {
    base_url = *url;
  } else {
    auto found = discovery::discover_healthy_url();
    if (!found) return fail_start(found.error().message());
    if (!*found) return fail_start("fennowl-mcp: no healthy server found. Set FENNOWL_URL or start Fennowl.app.");
    base_url = **found;
  }
  std::string model = env_text("FENNOWL_MODEL").value_or("local");
  provider::Provider prov;
  if (auto name = env_text("FENNOWL_PROVIDER")) {
    auto p = provider::parse_provider(*name);
    if (!p) return fail_start(p.error().message());
    prov = *p;
  } else {
    prov = provider::detect_provider(base_url);
  }
  auto headers = provider::auth_headers(prov);
  if (!headers) return fail_start(headers.error().message());
  // The model request's limits: the whole answer's may be set; tests lower
  // the others to see them pass.
  ModelTimeouts timeouts;
  if (auto ms = whole_number("FENNOWL_MCP_TEST_CONNECT_TIMEOUT_MS", kYearMilliseconds)) {
    timeouts.connect = std::chrono::milliseconds(*ms);
  }
  if (auto ms = whole_number("FENNOWL_MCP_TEST_IDLE_TIMEOUT_MS", kYearMilliseconds)) {
    timeouts.idle = std::chrono::milliseconds(*ms);
  }
  if (auto secs = whole_number(kModelTimeoutVariable, kYearSeconds)) timeouts.total = std::chrono::seconds(*secs);
  const McpLlmClient client(std::move(base_url), std::move(model), std::move(*headers), timeouts);
  tools::Settings settings;
  if (auto secs = whole_number(tools::kCommandTimeoutVariable, kYearSeconds)) {
    settings.command_timeout = std::chrono::seconds(*secs);
  }
  auto logger = ActivityLogger::for_home(env_text("HOME"));
  if (!logger) return fail_start("fennowl-mcp: " + logger.error().message());

  serve(STDIN_FILENO, stdout, *runtime, client, *logger, settings);
  // Background jobs of the commands end with the server.
  process::end_background_jobs();
  return 0;
}

}  // namespace fennowl::mcp
