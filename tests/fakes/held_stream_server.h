// A chat-completions upstream that answers every request with the head and
// a first piece of an event stream and then holds the stream open, sending
// nothing more, until its client goes away. It tells whether that happened:
// a proxy that stops relaying must end the upstream request, not leave it
// open. GET /health answers 200. Listens on 127.0.0.1 on an ephemeral port
// with its own io_context thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace fennowl::fakes {

class HeldStreamServer {
 public:
  explicit HeldStreamServer(std::string first_piece);
  ~HeldStreamServer();
  HeldStreamServer(const HeldStreamServer&) = delete;
  HeldStreamServer& operator=(const HeldStreamServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Streams started (head and first piece sent).
  std::size_t streams_started() const;
  // Waits until a held stream's client went away; false when none did
  // within `limit`.
  bool wait_client_left(std::chrono::milliseconds limit) const;
  std::size_t clients_left() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fennowl::fakes
