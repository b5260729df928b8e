/*
 * Probes loopback ports one after another and yields the URL of the first that passes the health
 * check. Each probe uses its own socket: connect, send the request, read until the peer closes,
 * then judge the status line. A failed step only rules out that port; an error comes solely from
 * obtaining the candidate list.
 */
#include "mcp/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/utf8_text.h"
#include "port_discovery.h"

namespace fennowl::mcp::discovery {

namespace {

constexpr int kLimitMs = 2000;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects in non-blocking mode so that poll can bound the wait, then restores the flags: the send
// and receive time-outs set later need a blocking socket.
bool connect_within(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, kLimitMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended; a refused connection shows up here as a nonzero
    // SO_ERROR.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

bool is_port_healthy_sync(std::uint16_t port) {
  Socket sock;
  if (sock.fd() < 0 || !connect_within(sock.fd(), port)) return false;
  timeval tv{kLimitMs / 1000, 0};
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // HTTP/1.0 without keep-alive has the server close after its reply, which ends the read loop
  // below.
  const std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // a failure or the read time-out
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    // A health reply is small; a server streaming without end is not one.
    if (reply.size() > (1u << 20)) return false;
  }
  // The status line needs 12 bytes: 9 for "HTTP/1.x " and 3 for the code.
  if (!utf8_text::is_valid(reply) || reply.size() < 12) return false;
  const std::string_view start(reply.data(), 12);
  return start == "HTTP/1.0 200" || start == "HTTP/1.1 200";
}

std::optional<std::string> first_healthy_url(const std::vector<std::uint16_t>& ports) {
  for (const std::uint16_t port : ports) {
    if (is_port_healthy_sync(port)) return "http://127.0.0.1:" + std::to_string(port);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> discover_healthy_url() {
  auto ports = port_discovery::candidate_ports();
  if (!ports) return std::move(ports).error();
  return first_healthy_url(*ports);
}

}  // namespace fennowl::mcp::discovery
