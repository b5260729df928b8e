/*
 * Runs a small HTTP/1.1 server on a loopback port with plain blocking sockets. The constructor
 * starts an acceptor thread, which gives each accepted connection a thread of its own; that thread
 * cuts requests out of a byte buffer and answers them in turn until the peer closes or a send
 * fails. Open descriptors and their threads are kept under mu_, so that the destructor can wake
 * and join them. The stream sent and the body a client compares against come from the same event
 * builder.
 */
#include "fakes/fast_sse_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace fennowl::fakes {

namespace {

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

FastSseServer::FastSseServer(std::size_t events) : events_(events) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4096) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FastSseServer::~FastSseServer() {
  // Set before the shutdown wakes accept4, so that the loop sees the flag and ends.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Makes a blocked recv return; each serve thread then closes its own descriptor.
    for (const int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // Taken out and joined without the lock, since serve needs mu_ to finish and would otherwise
    // deadlock with the join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FastSseServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<std::string> FastSseServer::events_for(std::string_view tag, std::size_t events) {
  std::vector<std::string> out;
  out.reserve(events + 1);
  for (std::size_t i = 0; i < events; ++i)
    out.push_back(fmt::format(
        "data: {{\"id\":\"chatcmpl-{}\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":0,"
        "\"delta\":{{\"content\":\"token {} of {}\"}},\"finish_reason\":null}}]}}\n\n",
        tag, i, tag));
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::string FastSseServer::body_for(std::string_view tag, std::size_t events) {
  std::string out;
  for (const auto& e : events_for(tag, events)) out += e;
  return out;
}

void FastSseServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // The waiting connection stays queued while descriptors are short, so accept4 would fail
        // again at once; the pause avoids a busy loop.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FastSseServer::serve(int fd) {
  std::string buf;
  char tmp[16384];
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) goto done;
    {
      const std::string head = lower(std::string_view(buf).substr(0, head_end));
      std::size_t length = 0;
      // The leading line break matches the name only at the start of a header line. The pattern is
      // 17 characters long, and stoul skips the space after it. Without the header the length
      // stays 0.
      if (const auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::stoul(head.substr(p + 17));
      const std::size_t body_start = head_end + 4;
      while (buf.size() < body_start + length)
        if (!fill()) goto done;
      const std::string body = buf.substr(body_start, length);
      // Bytes past this request stay for the next round: with head_end 100 and length 42, the
      // first 146 bytes go.
      buf.erase(0, body_start + length);
      if (head.starts_with("get ")) {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                          "{\"status\":\"ok\"}"))
          goto done;
        continue;
      }
      std::string tag = "none";
      if (const auto t = body.find("tag-"); t != std::string::npos) {
        const auto end = body.find('"', t);
        // Skips the four characters of "tag-": with t 10 and the quote at 17, the tag is the 3
        // characters from 14 on.
        tag = body.substr(t + 4, end == std::string::npos ? std::string::npos : end - t - 4);
      }
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n"))
        goto done;
      for (const auto& e : events_for(tag, events_))
        if (!send_all(fd, fmt::format("{:x}\r\n{}\r\n", e.size(), e))) goto done;
      if (!send_all(fd, "0\r\n\r\n")) goto done;
      // Reached only after the closing chunk was sent, so a stream cut short is not counted.
      ++served_;
    }
  }
done:
  std::lock_guard lock(mu_);
  // Removed and closed under one lock, so the destructor cannot shut down a number that was
  // already closed and given to another socket.
  std::erase(conns_, fd);
  ::close(fd);
}

}  // namespace fennowl::fakes
