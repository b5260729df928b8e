// A bare TCP relay, as a yardstick for the proxy's benchmarks: every
// accepted connection gets a connection to the upstream and two blocking
// threads that copy bytes, one each way, with no HTTP work at all. What it
// adds over a direct connection is what an extra hop costs on this machine.
// Its threads are never joined: it lives until the benchmark exits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace fennowl::bench {

class BareRelay {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) for connections to relay to
  // 127.0.0.1:`upstream_port`; port() is 0 when that failed.
  explicit BareRelay(std::uint16_t upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1024) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    std::thread([fd = listen_fd_, upstream_port] { accept_loop(fd, upstream_port); }).detach();
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  static void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // Copies `from` to `to` until either side ends, then ends the other way.
  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          ::shutdown(from, SHUT_RD);
          return;
        }
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  static void accept_loop(int listen_fd, std::uint16_t upstream_port) {
    for (;;) {
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(upstream_port);
      if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (up >= 0) ::close(up);
        ::close(client);
        continue;
      }
      no_delay(client);
      no_delay(up);
      // The second pump to end closes both descriptors.
      auto ended = std::make_shared<std::atomic<int>>(0);
      auto finish = [client, up, ended] {
        if (ended->fetch_add(1) == 1) {
          ::close(client);
          ::close(up);
        }
      };
      std::thread([client, up, finish] {
        pump(client, up);
        finish();
      }).detach();
      std::thread([client, up, finish] {
        pump(up, client);
        finish();
      }).detach();
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace fennowl::bench
