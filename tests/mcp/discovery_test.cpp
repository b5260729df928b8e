// Finding the model server through the port files and a plain HTTP/1.0
// health probe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fakes/fake_chat_server.h"
#include "mcp/discovery.h"
#include "test_support.h"

namespace fennowl::mcp {
namespace {

// Accepts connections on 127.0.0.1, reads the request head and answers with
// fixed bytes, then closes (or keeps the connection open).
class RawServer {
 public:
  RawServer(std::string reply, bool close_after = true) : reply_(std::move(reply)), close_(close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // bind() was given port 0, which lets the kernel pick a free one, so the number has to be read
    // back before a client can connect. Several servers can then run side by side.
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: stop_ is set first, shutdown() wakes the thread out of accept(), and the
  // descriptors are closed only after the join. The thread then no longer uses fd_, and nothing is
  // added to held_ any more.
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      // The request head may arrive in several pieces, so reading goes on until the blank line
      // that ends it. A client that closes early ends the loop as well.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request_ = got;
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (close_) {
        ::close(c);
      } else {
        // Left open until the destructor, so the client gets the reply but no end of stream after
        // it.
        held_.push_back(c);
      }
    }
  }

  std::string reply_;
  bool close_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::vector<int> held_;
  std::thread thread_;
};

TEST(McpDiscovery, ProbeReadsOnlyTheStatusLineStart) {
  // "HTTP/1.1 200" is 12 bytes and enough; one byte less is not. The \xFF case shows that bytes
  // after the status line count too: one that is not UTF-8 spoils a 200.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 200 OK", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1 200", true},
      {"HTTP/1.1 20", false},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n\xFF", false},
      {"", false},
  };
  for (const auto& [reply, healthy] : cases) {
    RawServer server(reply);
    EXPECT_EQ(discovery::is_port_healthy_sync(server.port()), healthy) << reply;
  }
  // A 200 on a connection the server never closes is no answer: the read
  // gives up after its time-out.
  {
    RawServer held("HTTP/1.1 200 OK\r\n\r\n", /*close_after=*/false);
    EXPECT_FALSE(discovery::is_port_healthy_sync(held.port()));
  }
  RawServer server("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(discovery::is_port_healthy_sync(server.port()));
  EXPECT_EQ(server.request(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
}

TEST(McpDiscovery, FirstHealthyPortInOrderWins) {
  RawServer sick("HTTP/1.1 503 Service Unavailable\r\n\r\n");
  RawServer first("HTTP/1.1 200 OK\r\n\r\n");
  RawServer second("HTTP/1.1 200 OK\r\n\r\n");
  const std::uint16_t dead = test::free_port();
  // dead refuses the connection and sick answers 503, so both are passed over. second is healthy
  // as well, but comes after first in the list.
  EXPECT_EQ(discovery::first_healthy_url({dead, sick.port(), first.port(), second.port()}),
            "http://127.0.0.1:" + std::to_string(first.port()));
  EXPECT_EQ(discovery::first_healthy_url({dead, sick.port()}), std::nullopt);
  EXPECT_EQ(discovery::first_healthy_url({}), std::nullopt);

  // The fake model server's own health route answers the plain probe.
  fakes::FakeChatServer model;
  EXPECT_EQ(discovery::first_healthy_url({model.port()}), model.base_url());
}

}  // namespace
}  // namespace fennowl::mcp
