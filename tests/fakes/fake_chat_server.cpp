#include "fakes/fake_chat_server.h"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace fennowl::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::json RecordedRequest::body_json() const { return nlohmann::json::parse(body, nullptr, false); }

struct FakeChatServer::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<tcp::acceptor> acceptor;
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::deque<ScriptedResponse> scripts;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  ScriptedResponse health = simple(200, R"({"status":"ok"})", "application/json");
  std::chrono::milliseconds health_delay{0};
  ScriptedResponse models =
      simple(200, R"({"object":"list","data":[{"id":"fake-model","object":"model","owned_by":"fennowl"}]})",
             "application/json");

  void listen(unsigned short p) {
    acceptor.emplace(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), p);
    acceptor->open(ep.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    if (p == 0) port = acceptor->local_endpoint().port();  // fixed from then on
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  asio::awaitable<void> accept_loop() {
    tcp::acceptor& acc = *acceptor;
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::flat_buffer buf;
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      co_await bhttp::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto& req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();

      ScriptedResponse script;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mu);
        requests.push_back(rec);
        if (rec.method == "GET" && rec.target == "/health") {
          script = health;
          delay = health_delay;
        } else if (rec.method == "GET" && rec.target == "/v1/models") {
          script = models;
        } else if (!scripts.empty()) {
          script = std::move(scripts.front());
          scripts.pop_front();
        } else {
          script = simple(500, "no scripted response", "text/plain");
        }
      }
      if (delay.count() > 0) {
        asio::steady_timer t(io, delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      bool keep = co_await play(sock, script, req.keep_alive());
      if (!keep) {
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        co_return;
      }
    }
  }

  // Writes one scripted answer; false when the connection is to be closed.
  asio::awaitable<bool> play(tcp::socket& sock, const ScriptedResponse& s, bool keep_alive) {
    if (s.drop) co_return false;
    using Framing = ScriptedResponse::Framing;
    std::string reason = s.reason;
    if (reason.empty()) {
      auto r = bhttp::obsolete_reason(bhttp::int_to_status(s.status));
      reason = std::string(r.data(), r.size());
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", s.status, reason);
    bool has_type = false;
    for (const auto& h : s.headers) {
      head += fmt::format("{}: {}\r\n", h.first, h.second);
      has_type = has_type || iequals(h.first, "content-type");
    }
    if (!has_type) head += "Content-Type: text/event-stream\r\n";
    std::size_t total = 0;
    for (const auto& p : s.pieces) total += p.size();
    switch (s.framing) {
      case Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
      case Framing::content_length: head += fmt::format("Content-Length: {}\r\n", total); break;
      case Framing::until_close: head += "Connection: close\r\n"; break;
    }
    if (!keep_alive && s.framing != Framing::until_close) head += "Connection: close\r\n";
    head += "\r\n";

    error_code ec;
    co_await asio::async_write(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::string framed;
    for (std::size_t i = 0; i < s.pieces.size(); ++i) {
      const auto& piece = s.pieces[i];
      if (i > 0 && s.pause.count() > 0) {
        asio::steady_timer t(io, s.pause);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (piece.empty()) continue;  // an empty HTTP chunk would end the body
      if (s.framing == Framing::chunked) {
        framed = fmt::format("{:x}\r\n", piece.size());
        framed += piece;
        framed += "\r\n";
        co_await asio::async_write(sock, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await asio::async_write(sock, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return false;
    }
    if (s.cut_off) co_return false;
    if (s.framing == Framing::chunked) {
      co_await asio::async_write(sock, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return s.framing != Framing::until_close && keep_alive;
  }

  template <class F>
  void run_on_io(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }
};

FakeChatServer::FakeChatServer() : FakeChatServer(0) {}

FakeChatServer::FakeChatServer(unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->listen(port);  // throws when the port is taken
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeChatServer::~FakeChatServer() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeChatServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
unsigned short FakeChatServer::port() const { return impl_->port; }

void FakeChatServer::push(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(response));
}

void FakeChatServer::push_sse(const std::vector<std::string>& lines, std::chrono::milliseconds pause) {
  std::vector<std::string> pieces;
  pieces.reserve(lines.size());
  for (const auto& l : lines) pieces.push_back(l + "\n\n");
  push_sse_raw(std::move(pieces), pause);
}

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

std::vector<RecordedRequest> FakeChatServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeChatServer::chat_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == "POST" && r.target == "/v1/chat/completions") out.push_back(std::move(r));
  return out;
}

std::size_t FakeChatServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void FakeChatServer::stop_listening() {
  impl_->run_on_io([this] {
    error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
}

void FakeChatServer::start_listening() {
  impl_->run_on_io([this] {
    if (impl_->acceptor && impl_->acceptor->is_open()) return;
    impl_->listen(impl_->port);
  });
}

namespace sse {

std::string chunk(const nlohmann::json& delta, std::optional<std::string> finish_reason) {
  nlohmann::json choice = {{"index", 0}, {"delta", delta}};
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

std::string finish(std::string_view reason) { return chunk(nlohmann::json::object(), std::string(reason)); }
std::string done() { return "data: [DONE]"; }

}  // namespace sse

}  // namespace fennowl::fakes
