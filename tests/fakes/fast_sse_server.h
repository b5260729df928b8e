// A fast stand-in for a model server, for load tests and benchmarks: one
// blocking thread per connection, so that many streams at once are served
// in parallel and the fake is not what a measurement measures.
//
// Every POST is answered with a chunked event stream of `events` content
// events and a final [DONE]; each event is one chunk, sent as soon as the
// previous one (no pauses). The stream carries the tag found in the request
// body (the text after "tag-" up to the next quote), so that a client can
// tell its own stream from any other. GET /health answers 200. Connections
// are kept alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fennowl::fakes {

class FastSseServer {
 public:
  explicit FastSseServer(std::size_t events);
  ~FastSseServer();
  FastSseServer(const FastSseServer&) = delete;
  FastSseServer& operator=(const FastSseServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  // The events of the stream that answers a request tagged `tag`.
  static std::vector<std::string> events_for(std::string_view tag, std::size_t events);
  // Their concatenation: the decoded body a client must receive.
  static std::string body_for(std::string_view tag, std::size_t events);

  // Streams answered so far.
  std::size_t streams_served() const { return served_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  std::size_t events_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> served_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace fennowl::fakes
