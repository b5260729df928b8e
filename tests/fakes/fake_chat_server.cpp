/*
 * Plays a scripted chat-completions server inside the test process. The constructor binds the port
 * and starts a thread that runs the io_context; a request then reaches one fallback handler, which
 * reads and records it, picks an answer and plays it piece by piece. The test's thread queues or
 * replaces answers and reads the records back through Impl, whose mutex guards both. The builders
 * in sse make event lines ready to be passed to push_sse().
 */
#include "fakes/fake_chat_server.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/runtime.h"
#include "net/http_server.h"
#include "test_support.h"

namespace fennowl::fakes {

namespace asio = boost::asio;

namespace {

// A one-piece answer framed by Content-Length, so the client can tell where the body ends while
// the connection stays open.
ScriptedResponse simple(unsigned status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.pieces = {std::move(body)};
  r.framing = ScriptedResponse::Framing::content_length;
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return http::find_header(headers, name);
}

// An empty body, as recorded when body keeping is off, also parses to a discarded value.
nlohmann::json RecordedRequest::body_json() const { return nlohmann::json::parse(body, nullptr, false); }

struct FakeChatServer::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no connection or timer is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<http::Server> server;
  // Written again when listening resumes, which a test may do from a
  // thread of its own while the test reads the address.
  std::atomic<unsigned short> port{0};
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Guards the scripts, the records, the disconnect count and the health, models, fixed and
  // answerer settings. It is not recursive, so code that holds it must not call the public methods
  // that lock it.
  mutable std::mutex mu;
  std::deque<ScriptedResponse> scripts;
  std::vector<RecordedRequest> requests;
  std::atomic<bool> record_bodies{true};
  // Counts answers whose start or piece write failed; a failure while finishing the body is not
  // counted.
  std::size_t disconnects = 0;
  ScriptedResponse health = simple(200, R"({"status":"ok"})", "application/json");
  std::chrono::milliseconds health_delay{0};
  ScriptedResponse models =
      simple(200, R"({"object":"list","data":[{"id":"fake-model","object":"model","owned_by":"fennowl"}]})",
             "application/json");

  // Fixed answers by "METHOD /target"; a server that knows neither
  // /props nor /slots nor how to count a prompt's tokens by default.
  std::map<std::string, ScriptedResponse> fixed = {
      {"GET /props", simple(404, R"({"error":{"code":404,"message":"File Not Found"}})", "application/json")},
      {"GET /slots", simple(404, R"({"error":{"code":404,"message":"File Not Found"}})", "application/json")},
      {"POST /apply-template", simple(404, R"({"error":{"code":404,"message":"File Not Found"}})", "application/json")},
      {"POST /tokenize", simple(404, R"({"error":{"code":404,"message":"File Not Found"}})", "application/json")},
  };

  // Keyed like `fixed`, but looked up earlier, so an answerer also overrides GET /health and GET
  // /v1/models.
  std::map<std::string, FakeChatServer::Answerer> answerers;
  using Answerer = FakeChatServer::Answerer;

  int held_port = -1;  // the socket holding the port while nothing listens

  // Binds the port without listening. Without SO_REUSEADDR no other socket
  // can bind it; with it only when earlier connections linger in TIME_WAIT.
  void hold_port() {
    held_port = test::loopback_socket(port.load());
    if (held_port < 0) held_port = test::loopback_socket(port.load(), true);
    if (held_port < 0) throw std::runtime_error(fmt::format("cannot hold port {}", port.load()));
  }
  // Harmless when no socket is held, so the destructor and start_listening() need not check first.
  void release_port() {
    if (held_port >= 0) ::close(held_port);
    held_port = -1;
  }

  // Port 0 lets the system choose; the number actually bound is stored, so a later call can ask
  // for the same one.
  void listen(unsigned short p) {
    auto bound = server->listen("127.0.0.1", p);
    if (!bound) throw std::runtime_error(bound.error().chain());
    port = *bound;  // fixed from then on
  }

  // Every request lands here: it is recorded, then answered from the script.
  rt::Task<void> handle(http::ServerRequest& req, http::ResponseWriter& w) {
    // No size limit is set. If the read fails, the request is still recorded and answered, with an
    // empty body.
    auto body = co_await req.read_body(std::numeric_limits<std::size_t>::max());
    RecordedRequest rec;
    rec.method = req.method();
    rec.target = req.target();
    rec.headers = req.headers();
    Answerer answerer;
    {
      // The answerer is copied under the lock but called after it is released: it may then use the
      // server's own methods, which take the same mutex, and a concurrent set_answerer() cannot
      // replace it during the call.
      std::lock_guard lock(mu);
      if (auto a = answerers.find(rec.method + " " + rec.target); a != answerers.end()) answerer = a->second;
    }
    std::optional<ScriptedResponse> answered;
    if (answerer) {
      RecordedRequest whole = rec;
      if (body) whole.body = *body;
      answered = answerer(whole);
    }
    // Comes after the answerer has run, because the body is moved out here and the answerer gets
    // it even when recording is off.
    if (body && record_bodies) rec.body = std::move(*body);

    ScriptedResponse script;
    std::chrono::milliseconds delay{0};
    {
      // Recording and taking a script happen under one lock, so with several connections the order
      // of records matches the order in which scripts were used. The first matching branch wins:
      // doubled slash, answerer, health, models, fixed, then the queue. Only the last takes a
      // script, so a health probe never uses up an answer meant for a chat request.
      std::lock_guard lock(mu);
      requests.push_back(rec);
      if (rec.target.starts_with("//")) {
        // What llama-server answers to a doubled slash (a base URL given
        // with a final "/" joined to "/v1/...").
        script = simple(404, R"({"error":{"message":"File Not Found","type":"not_found_error","code":404}})",
                        "application/json; charset=utf-8");
      } else if (answered) {
        script = std::move(*answered);
      } else if (rec.method == "GET" && rec.target == "/health") {
        script = health;
        delay = health_delay;
      } else if (rec.method == "GET" && rec.target == "/v1/models") {
        script = models;
      } else if (auto f = fixed.find(rec.method + " " + rec.target); f != fixed.end()) {
        script = f->second;
      } else if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      } else {
        script = simple(500, "no scripted response", "text/plain");
      }
    }
    // Waits without the lock, so a slow health answer holds up neither the test nor other
    // requests.
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    co_await play(w, script);
  }

  // Sends one answer as its flags say. The drop and hang cases end before anything is written, so
  // the status, headers and pieces are ignored for them.
  rt::Task<void> play(http::ResponseWriter& w, const ScriptedResponse& s) {
    using Framing = ScriptedResponse::Framing;
    if (s.drop) {
      w.abort();
      co_return;
    }
    // Polls the flag every 20 ms, so that the wait can end once the destructor sets it.
    if (s.hang) {
      while (!stopping) co_await rt::sleep_for(std::chrono::milliseconds(20));
      w.abort();
      co_return;
    }
    http::ResponseHead head;
    head.status = s.status;
    head.reason = s.reason;
    head.headers = s.headers;
    if (!http::find_header(head.headers, "content-type")) head.headers.emplace_back("Content-Type", "text/event-stream");
    // Needed only for Content-Length framing, where the head goes out before the body: pieces of 3
    // and 5 bytes announce 8.
    std::uint64_t total = 0;
    for (const auto& p : s.pieces) total += p.size();
    http::BodyFraming framing = http::BodyFraming::chunked();
    if (s.framing == Framing::content_length) framing = http::BodyFraming::with_length(total);
    if (s.framing == Framing::until_close) framing = http::BodyFraming::until_close();

    Status st = co_await w.start(std::move(head), framing);
    // Stops at the first failed write. The pause falls between pieces, so three pieces with a 10
    // ms pause take at least 20 ms.
    for (std::size_t i = 0; st && i < s.pieces.size(); ++i) {
      if (i > 0 && s.pause.count() > 0) co_await rt::sleep_for(s.pause);
      st = co_await w.write(s.pieces[i]);
    }
    if (!st) {
      std::lock_guard lock(mu);
      ++disconnects;
      co_return;
    }
    // Leaves without calling finish(), which is what would end the body properly.
    if (s.cut_off) {
      w.abort();
      co_return;
    }
    (void)co_await w.finish();
    if (s.close_after) w.abort();
  }
};

FakeChatServer::FakeChatServer() : FakeChatServer(0) {}

FakeChatServer::FakeChatServer(unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->server.emplace(impl_->io.get_executor());
  // The handler keeps this raw pointer; it stays valid because Impl lives on the heap until the
  // destructor has joined the thread.
  Impl* impl = impl_.get();
  // No routes: every request reaches the fallback, which plays the script.
  impl_->server->fallback([impl](http::ServerRequest& req, http::ResponseWriter& w, http::RouteMiss) {
    return impl->handle(req, w);
  });
  // Must come before the thread starts: a throw here skips the destructor, and destroying a
  // std::thread that is still joinable ends the program.
  impl_->listen(port);  // throws when the port is taken
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeChatServer::~FakeChatServer() {
  impl_->release_port();
  // Set before the teardown, so a hanging answer that wakes again leaves its loop.
  impl_->stopping = true;
  impl_->server.reset();  // closes the listener and every connection
  impl_->work.reset();
  // Dropping the work guard alone would let run() go on until pending sleeps expire; stop() makes
  // it return without waiting for them.
  impl_->io.stop();
  // The thread uses members of Impl, so it has to end before impl_ is freed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeChatServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port.load()); }
unsigned short FakeChatServer::port() const { return impl_->port.load(); }

void FakeChatServer::push(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(response));
}

// The blank line added here is what ends an event, so callers pass lines without line breaks.
void FakeChatServer::push_sse(const std::vector<std::string>& lines, std::chrono::milliseconds pause) {
  std::vector<std::string> pieces;
  pieces.reserve(lines.size());
  for (const auto& l : lines) pieces.push_back(l + "\n\n");
  push_sse_raw(std::move(pieces), pause);
}

// Nothing is added to the pieces, so a test can split an event, or even a character, between two
// writes.
void FakeChatServer::push_sse_raw(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.pieces = std::move(pieces);
  r.pause = pause;
  push(std::move(r));
}

void FakeChatServer::push_status(unsigned status, std::string body, std::string content_type) {
  push(simple(status, std::move(body), std::move(content_type)));
}

// Takes a place in the queue like any other script, so it drops one request and the next gets the
// following script.
void FakeChatServer::push_drop() {
  ScriptedResponse r;
  r.drop = true;
  push(std::move(r));
}

std::size_t FakeChatServer::scripts_left() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scripts.size();
}

void FakeChatServer::set_health(unsigned status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->health = simple(status, std::move(body), "application/json");
  impl_->health_delay = delay;
}

void FakeChatServer::set_models(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->models = simple(status, std::move(body), "application/json");
}

void FakeChatServer::set_models_response(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(response);
}

// Replaces an earlier answer for the same key. The target must match exactly, query string
// included.
void FakeChatServer::set_fixed(std::string method_and_target, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed[std::move(method_and_target)] = std::move(response);
}

void FakeChatServer::set_answerer(std::string method_and_target, Answerer answerer) {
  std::lock_guard lock(impl_->mu);
  impl_->answerers[std::move(method_and_target)] = std::move(answerer);
}

// Applies to requests handled from now on; bodies already recorded stay.
void FakeChatServer::set_record_bodies(bool on) { impl_->record_bodies = on; }

std::vector<RecordedRequest> FakeChatServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Moves out of the copy that requests() returns, so the stored records are untouched.
std::vector<RecordedRequest> FakeChatServer::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == "POST" && r.target == "/v1/chat/completions") out.push_back(std::move(r));
  return out;
}

std::size_t FakeChatServer::connections() const { return impl_->server->accepted(); }

std::size_t FakeChatServer::disconnects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->disconnects;
}

// The early return keeps a second call from overwriting held_port and leaking its socket. The
// listener is closed first because the holding socket binds the same port.
void FakeChatServer::stop_listening() {
  if (!impl_->server->listening()) return;
  impl_->server->close_listeners();
  impl_->hold_port();
}

// The holding socket has to go before the server can bind the port again; listen() throws if that
// bind fails.
void FakeChatServer::start_listening() {
  if (impl_->server->listening()) return;
  impl_->release_port();
  impl_->listen(impl_->port.load());
}

namespace sse {

// The id and time are constant, so equal arguments give equal text. The result has no line end:
// push_sse() adds it, while callers of push_sse_raw() add their own. dump() throws on text that is
// not valid UTF-8.
std::string chunk(const nlohmann::json& delta, std::optional<std::string> finish_reason) {
  nlohmann::json choice = {{"index", 0}, {"delta", delta}};
  // The key is present in either case, with null while the answer is still going on.
  choice["finish_reason"] = finish_reason ? nlohmann::json(*finish_reason) : nlohmann::json(nullptr);
  nlohmann::json c = {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1700000000},
                      {"model", "fake-model"},
                      {"choices", nlohmann::json::array({choice})}};
  return "data: " + c.dump();
}

std::string content(std::string_view text) { return chunk({{"content", text}}); }
std::string reasoning(std::string_view text) { return chunk({{"reasoning_content", text}}); }

// The type goes with the id, and the function object appears only with a name or arguments. Index
// 0 with arguments "{}" alone gives {"index":0,"function":{"arguments":"{}"}}, the shape of a
// continuing call.
std::string tool_call(std::optional<std::uint64_t> index, std::optional<std::string> id,
                      std::optional<std::string> name, std::optional<std::string> arguments) {
  nlohmann::json call = nlohmann::json::object();
  if (index) call["index"] = *index;
  if (id) {
    call["id"] = *id;
    call["type"] = "function";
  }
  if (name || arguments) {
    nlohmann::json fn = nlohmann::json::object();
    if (name) fn["name"] = *name;
    if (arguments) fn["arguments"] = *arguments;
    call["function"] = fn;
  }
  return chunk({{"tool_calls", nlohmann::json::array({call})}});
}

// Passes an explicit empty object, so the delta is {} and not null.
std::string finish(std::string_view reason) { return chunk(nlohmann::json::object(), std::string(reason)); }
std::string done() { return "data: [DONE]"; }

}  // namespace sse

}  // namespace fennowl::fakes
