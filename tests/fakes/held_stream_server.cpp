/*
 * Answers requests with the start of an event stream and keeps each one open in a coroutine that
 * polls for the client's departure. The coroutines run on one io_context thread, while the test's
 * threads read the counters, so these are guarded by a mutex and changes are announced through a
 * condition variable. Shutdown raises a flag first, so that streams ended by the server itself are
 * not taken for clients that left.
 */
#include "fakes/held_stream_server.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/runtime.h"
#include "net/http_server.h"

namespace fennowl::fakes {

namespace asio = boost::asio;

struct HeldStreamServer::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<http::Server> server;
  unsigned short port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::string first_piece;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::size_t started = 0;
  std::size_t left = 0;

  rt::Task<void> handle(http::ServerRequest& req, http::ResponseWriter& w) {
    (void)co_await req.read_body(std::numeric_limits<std::size_t>::max());
    if (req.target() == "/health") {
      (void)co_await w.send(http::ResponseHead(200), std::string(R"({"status":"ok"})"));
      co_return;
    }
    http::ResponseHead head(200, {{"Content-Type", "text/event-stream"}});
    if (!co_await w.start(std::move(head))) co_return;
    if (!co_await w.write(first_piece)) co_return;
    {
      std::lock_guard lock(mu);
      // Counted only once the first piece was written; a client lost before that adds to neither
      // counter.
      ++started;
    }
    cv.notify_all();
    while (!stopping && !w.client_gone()) co_await rt::sleep_for(std::chrono::milliseconds(5));
    // The loop also ends on shutdown, which says nothing about the client, so left stays as it is.
    if (stopping) co_return;
    {
      std::lock_guard lock(mu);
      ++left;
    }
    cv.notify_all();
  }
};

HeldStreamServer::HeldStreamServer(std::string first_piece) : impl_(std::make_unique<Impl>()) {
  impl_->first_piece = std::move(first_piece);
  impl_->server.emplace(impl_->io.get_executor());
  // The handler holds a plain pointer to the heap object, whose address stays the same for the
  // life of the server.
  Impl* impl = impl_.get();
  impl_->server->fallback([impl](http::ServerRequest& req, http::ResponseWriter& w, http::RouteMiss) {
    return impl->handle(req, w);
  });
  // Port 0 asks for a free port; the result carries the one bound.
  auto bound = impl_->server->listen("127.0.0.1", 0);
  if (!bound) throw std::runtime_error(bound.error().chain());
  impl_->port = *bound;
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

HeldStreamServer::~HeldStreamServer() {
  impl_->stopping = true;
  impl_->server.reset();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HeldStreamServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::size_t HeldStreamServer::streams_started() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

std::size_t HeldStreamServer::clients_left() const {
  std::lock_guard lock(impl_->mu);
  return impl_->left;
}

bool HeldStreamServer::wait_client_left(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested before waiting, so a client that left earlier gives true at once. left
  // never goes down, so later calls also return true.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->left > 0; });
}

}  // namespace fennowl::fakes
