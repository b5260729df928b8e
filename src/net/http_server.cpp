#include "net/http_server.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/server_admission.h"
#include "net/server_connection.h"
#include "net/wire.h"

namespace fennowl::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long a graceful stop waits for the connections it closed after its
// grace to end (their handlers see the client gone at their next step).
constexpr auto kEndAfterClose = std::chrono::seconds(2);

// The listeners, the loops connections run on, the routes and hooks the
// application registered. Each accepted connection is let in by the
// admission control and then serves itself, asking this for what is not
// its own (ConnectionOwner).
struct Server::Impl : ConnectionOwner, std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor executor, ServerOptions opts)
      : ex(std::move(executor)),
        opts_(std::move(opts)),
        admission(opts_.connection_executors, opts_.descriptors_per_connection) {}

  struct Listener {
    std::mutex mu;  // guards `acceptor` against a close racing the next accept
    std::optional<tcp::acceptor> acceptor;
    bool open = false;
  };

  asio::any_io_executor ex;
  ServerOptions opts_;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (method, path)
  std::map<std::string, std::vector<std::string>> methods_of_path;
  FallbackHandler fallback;
  Handler overload;
  std::function<void(ServerRequest&)> request_hook;
  std::function<void(const ServerRequest&, ResponseHead&)> response_hook;
  ErrorAnswerHook error_hook;
  std::atomic<bool> stopping_{false};
  Admission admission;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::size_t next_executor = 0;  // the connection_executors entry of the next connection

  // The executor of the next accepted connection, and its index in
  // connection_executors (0 when there are none).
  std::pair<asio::any_io_executor, std::size_t> connection_executor() {
    if (opts_.connection_executors.empty()) return {wire::strand_of(ex), 0};
    std::lock_guard lock(mu);
    const auto& all = opts_.connection_executors;
    const std::size_t i = next_executor++ % all.size();
    return {wire::strand_of(all[i]), i};
  }

  void accept_next(std::shared_ptr<Listener> l);
  void on_accept(tcp::socket socket, std::size_t loop);
  void close_listeners();
  void close_connections(bool only_idle);

  // ConnectionOwner
  const ServerOptions& options() const override { return opts_; }
  bool stopping() const override { return stopping_; }
  void request_began(ServerRequest& req) override {
    if (request_hook) request_hook(req);
  }
  void answer_head(const ServerRequest& req, ResponseHead& head) override {
    if (response_hook) response_hook(req, head);
  }
  const Handler* route(const ServerRequest& req, bool& head_only) const override {
    std::string path(req.path());
    if (auto it = routes.find({req.method(), path}); it != routes.end()) return &it->second;
    if (req.method() == "HEAD") {
      if (auto get = routes.find({"GET", path}); get != routes.end()) {
        head_only = true;
        return &get->second;
      }
    }
    return nullptr;
  }
  rt::Task<void> no_route(ServerRequest& req, ResponseWriter& w) override {
    RouteMiss miss{methods_of_path.count(std::string(req.path())) > 0};
    return fallback(req, w, miss);
  }
  rt::Task<void> overloaded(ServerRequest& req, ResponseWriter& w) override { return overload(req, w); }
  void shape_error(const ErrorAnswer& answer, Headers& headers, std::string& body) override {
    if (error_hook) error_hook(answer, headers, body);
  }
  bool place(ServerConnection& conn) override { return admission.place(conn); }
  void served(ServerConnection& conn) override { admission.served(conn); }
  void ended(ServerConnection& conn) override { admission.ended(conn); }
};

void Server::Impl::accept_next(std::shared_ptr<Listener> l) {
  std::lock_guard lock(l->mu);
  if (!l->open) return;
  if (admission.shedding_full()) {
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(5));
    timer->async_wait([self = shared_from_this(), l, timer](const boost::system::error_code&) { self->accept_next(l); });
    return;
  }
  // The socket is accepted on the listener's own context and only then
  // handed to its loop: a pending accept never holds an object of another
  // context, which may be gone by the time this one drops the operation.
  l->acceptor->async_accept([self = shared_from_this(), l](const boost::system::error_code& ec, tcp::socket accepted) {
    if (!ec) {
      auto [ex_of_conn, loop] = self->connection_executor();
      if (auto socket = moved_to(std::move(accepted), ex_of_conn)) self->on_accept(std::move(*socket), loop);
      self->accept_next(l);
      return;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    // Out of descriptors or the like: idle connections make room, then the
    // next accept is tried a little later (the closes run on their
    // connections' strands).
    std::size_t closing = 0;
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
      closing = self->admission.make_room();
    auto timer =
        std::make_shared<asio::steady_timer>(self->ex, std::chrono::milliseconds(closing > 0 ? 5 : 50));
    timer->async_wait([self, l, timer](const boost::system::error_code&) { self->accept_next(l); });
  });
}

void Server::Impl::on_accept(tcp::socket socket, std::size_t loop) {
  if (stopping_) return;  // the socket closes here
  ServerConnection::start(admission.admit(shared_from_this(), std::move(socket), loop), false);
}

void Server::Impl::close_listeners() {
  std::vector<std::shared_ptr<Listener>> all;
  {
    std::lock_guard lock(mu);
    all.swap(listeners);
  }
  for (auto& l : all) {
    std::lock_guard lock(l->mu);
    l->open = false;
    boost::system::error_code ignored;
    if (l->acceptor) l->acceptor->close(ignored);
  }
}

void Server::Impl::close_connections(bool only_idle) {
  for (auto& c : admission.open()) asio::post(c->executor(), [c, only_idle] { c->close_if(only_idle); });
}

// The listeners and connections get strands of their own, beside the
// server's maker: not strands of the maker's strand, which would serialise
// them all with it.
Server::Server(asio::any_io_executor ex, ServerOptions options)
    : impl_(std::make_shared<Impl>(rt::without_strand(std::move(ex)), options)) {
  impl_->fallback = [](ServerRequest&, ResponseWriter& w, RouteMiss miss) -> rt::Task<void> {
    const unsigned status = miss.method_not_allowed ? 405 : 404;
    (void)co_await w.send(status, {}, std::string());
  };
  impl_->overload = [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    ResponseHead head(503, Headers{{std::string("Retry-After"), std::string("1")}});
    (void)co_await w.send(std::move(head), std::string());
  };
}

Server::~Server() {
  impl_->stopping_ = true;
  impl_->close_listeners();
  impl_->close_connections(false);
}

void Server::route(std::string method, std::string path, Handler handler) {
  impl_->methods_of_path[path].push_back(method);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::fallback(FallbackHandler handler) { impl_->fallback = std::move(handler); }
void Server::on_overload(Handler handler) { impl_->overload = std::move(handler); }
void Server::on_error_answer(ErrorAnswerHook hook) { impl_->error_hook = std::move(hook); }
void Server::on_request(std::function<void(ServerRequest&)> hook) { impl_->request_hook = std::move(hook); }
void Server::on_response(std::function<void(const ServerRequest&, ResponseHead&)> hook) {
  impl_->response_hook = std::move(hook);
}

Result<unsigned short> Server::listen(const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Error(ErrorKind::invalid_input, fmt::format("invalid listen address '{}'", address));
  tcp::endpoint ep(addr, port);
  auto l = std::make_shared<Impl::Listener>();
  l->acceptor.emplace(asio::make_strand(impl_->ex));
  auto fail = [&](const char* what) -> Error {
    return Error(ErrorKind::io, fmt::format("cannot listen on {}:{}", address, port),
                 Error(fmt::format("{}: {}", what, ec.message())));
  };
  l->acceptor->open(ep.protocol(), ec);
  if (ec) return fail("open");
  l->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  l->acceptor->bind(ep, ec);
  if (ec) return fail("bind");
  l->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  unsigned short bound = l->acceptor->local_endpoint(ec).port();
  l->open = true;
  impl_->stopping_ = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.push_back(l);
  }
  impl_->accept_next(l);
  return bound;
}

void Server::close_listeners() { impl_->close_listeners(); }

bool Server::listening() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->listeners.empty();
}

std::size_t Server::connections() const { return impl_->admission.open_count(); }

std::size_t Server::accepted() const { return impl_->admission.accepted(); }

rt::Task<void> Server::stop(std::chrono::milliseconds grace) {
  impl_->stopping_ = true;
  impl_->close_listeners();
  impl_->close_connections(true);
  const auto deadline = Clock::now() + grace;
  auto ex = co_await asio::this_coro::executor;
  while (impl_->admission.open_count() > 0 && Clock::now() < deadline) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    impl_->close_connections(true);
  }
  impl_->close_connections(false);
  // The connections closed now end at their handlers' next step: waited
  // for a short while, so that the caller finds them gone.
  const auto ended_by = Clock::now() + kEndAfterClose;
  while (impl_->admission.open_count() > 0 && Clock::now() < ended_by) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace fennowl::http
