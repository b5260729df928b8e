/*
 * Serves a repeating byte pattern over HTTP on a loopback port, so that tests can fetch it whole,
 * resume it from an offset, or meet chosen failures. The constructor binds the socket and starts a
 * thread in run(), which accepts one connection at a time and hands it to serve(). The test's
 * thread and the server's share the behaviour and the request log under mutex_, while stop_ ends
 * the loops.
 */
#include "services/range_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace fennowl::test {

RangeServer::RangeServer(std::string pattern, std::int64_t size) : pattern_(std::move(pattern)), size_(size) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so sin_port is 0 and the kernel picks a free port, which getsockname reads
  // back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
    throw std::runtime_error("RangeServer: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since run() uses the listening socket at once.
  thread_ = std::thread([this] { run(); });
}

RangeServer::~RangeServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the descriptor is closed, so run() never polls a closed or reused number.
  thread_.join();
  ::close(listen_fd_);
}

std::string RangeServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RangeServer::setBehaviour(const Behaviour& b) {
  std::lock_guard lock(mutex_);
  behaviour_ = b;
}

std::vector<RangeServer::Request> RangeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RangeServer::slice(std::int64_t from, std::int64_t n) const {
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  const auto p = static_cast<std::int64_t>(pattern_.size());
  // The body is defined by absolute position: with the pattern "abc", slice(4, 3) takes indexes 1,
  // 2, 0 and gives "bca".
  for (std::int64_t i = from; i < from + n; ++i) out += pattern_[static_cast<std::size_t>(i % p)];
  return out;
}

void RangeServer::run() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 100 ms timeout lets the loop see stop_ even when nobody connects.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

namespace {

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE could end the
    // test process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string header(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // `name` must be lower case. The leading line break keeps it from matching the tail of a longer
  // header name.
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = at + 2 + name.size() + 1;
  const auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

}  // namespace

void RangeServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  Request request{head.substr(sp1 + 1, sp2 - sp1 - 1), header(head, "range")};
  Behaviour b;
  {
    std::lock_guard lock(mutex_);
    // Logged before any answer is sent, so a client holding a response finds its request in
    // requests().
    requests_.push_back(request);
    b = behaviour_;
    // A single cut is used up here; this request keeps it in its copy `b`, and the next one gets
    // the full body.
    if (b.cutAfter >= 0 && !b.cutEveryTime) behaviour_.cutAfter = -1;
  }

  if (b.status != 0) {
    const std::string body = "error page";
    const std::string out = "HTTP/1.1 " + std::to_string(b.status) +
                            " Status\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    sendAll(fd, out.data(), out.size());
    return;
  }
  std::int64_t from = 0;
  bool partial = false;
  if (!b.ignoreRange && request.range.rfind("bytes=", 0) == 0) {
    // Only the start offset is read; the answer runs to the end of the body.
    from = std::strtoll(request.range.c_str() + 6, nullptr, 10);
    partial = true;
    // With size 100, "bytes=99-" yields one byte as 99-99/100, while "bytes=100-" gets 416.
    if (from >= size_) {
      const std::string out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                              std::to_string(size_) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(fd, out.data(), out.size());
      return;
    }
  }
  const std::int64_t length = size_ - from;
  std::string out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  out += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  if (partial)
    out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size_ - 1) + "/" +
           std::to_string(size_) + "\r\n";
  if (!b.noLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "\r\n";
  if (!sendAll(fd, out.data(), out.size())) return;

  std::int64_t limit = b.cutAfter >= 0 ? std::min(b.cutAfter, length) : length;
  // holdAfter wins over cutAfter when both are set.
  if (b.holdAfter >= 0) limit = std::min(b.holdAfter, length);
  // Whole repetitions of the pattern in large writes.
  const auto p = static_cast<std::int64_t>(pattern_.size());
  // Holds whole patterns only, so each full write ends on a pattern boundary. With a 3-byte
  // pattern and from = 4, the first write starts at phase 1 and the next at phase 0.
  std::string block;
  while (static_cast<std::int64_t>(block.size()) < (1 << 20)) block += pattern_;
  std::int64_t sent = 0;
  while (sent < limit && !stop_) {
    const std::int64_t pos = from + sent;
    const auto phase = static_cast<std::size_t>(pos % p);
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(limit - sent, static_cast<std::int64_t>(block.size() - phase)));
    if (!sendAll(fd, block.data() + phase, n)) return;
    sent += static_cast<std::int64_t>(n);
  }
  if (b.holdAfter >= 0) {
    while (!stop_) {
      pollfd pfd{fd, POLLIN, 0};
      // Bytes the client sends meanwhile are dropped; the 50 ms timeout rechecks stop_.
      if (::poll(&pfd, 1, 50) > 0) {
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) break;  // the client went away
      }
    }
    return;
  }
  // Reached short after a cut or a stop: the client sees the connection end before the announced
  // length.
  if (sent < length) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace fennowl::test
