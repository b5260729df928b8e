// Mixed traffic against an HTTP server of ours, from plain blocking sockets:
// visits (one connection each: requests in turn, each answer read and
// checked) run by many client threads at once. A visit ends the way a
// client chooses: it closes after its last answer, shuts down its sending
// side as soon as it has sent (half-closed), or leaves in the middle of an
// answer. Every answer that arrives must be whole: a head, then a body as
// its head frames it (a length, chunks up to the last one, or the end of a
// connection that the server closed regularly).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fennowl::test::mixed {

// One request on a visit's connection and what its answer must be.
struct Exchange {
  Exchange(std::string req, unsigned st, std::string has = {}, bool head = false)
      : request(std::move(req)), status(st), body_has(std::move(has)), head_request(head) {}
  std::string request;        // the bytes on the wire
  unsigned status = 200;      // the answer's status
  std::string body_has;       // text the answer's body holds (empty: any)
  bool head_request = false;  // a HEAD request: the answer has no body
};

struct Visit {
  enum class End {
    close,       // the client closes after the last answer
    half_close,  // shuts down its sending side after sending its last request
    leave,       // closes once `leave_at` has arrived in the last answer
  };
  Visit(std::string n, std::vector<Exchange> x, End e = End::close, std::string at = "data: ", bool closes = false)
      : name(std::move(n)), exchanges(std::move(x)), end(e), leave_at(std::move(at)), server_closes(closes) {}
  std::string name;
  std::vector<Exchange> exchanges;  // in turn on one connection
  End end = End::close;
  std::string leave_at = "data: ";
  // The server closes the connection after the last answer (an answer with
  // Connection: close, HTTP/1.0, an error the server ends the connection
  // for).
  bool server_closes = false;
};

namespace detail {

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // an answer that never comes fails the visit, not the test run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The bytes of one connection as they arrive.
struct Reader {
  explicit Reader(int f) : fd(f) {}
  int fd;
  std::string buf;
  bool ended = false;  // no more bytes will come
  bool clean = false;  // they ended with the server's regular close
  std::string error;   // why they ended otherwise

  bool more() {
    if (ended) return false;
    char tmp[16384];
    const auto n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    ended = true;
    clean = n == 0;
    if (n < 0) error = errno == EAGAIN || errno == EWOULDBLOCK ? "no answer within 30 s" : std::strerror(errno);
    return false;
  }
  // Reads until `text` is in the buffer (from `from` on); its position.
  std::optional<std::size_t> until(std::string_view text, std::size_t from = 0) {
    for (;;) {
      if (auto at = buf.find(text, from); at != std::string::npos) return at;
      if (!more()) return std::nullopt;
    }
  }
  bool at_least(std::size_t n) {
    while (buf.size() < n)
      if (!more()) return false;
    return true;
  }
};

inline std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value of header `name` (lower case) in `head`, which is lower case.
inline std::optional<std::string> header_in(const std::string& head, std::string_view name) {
  const std::string key = fmt::format("\r\n{}:", name);
  const auto at = head.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto begin = at + key.size();
  auto end = head.find("\r\n", begin);
  std::string v = head.substr(begin, end - begin);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

struct Answer {
  unsigned status = 0;
  std::string head;  // lower case
  std::string body;
  bool closes = false;  // the head says Connection: close (or the answer ends with the connection)
};

// Reads one answer; an error text when it is not whole. `left`: the client
// leaves once `leave_at` has arrived (the answer is then not read on).
inline std::string read_answer(Reader& r, bool head_request, Answer& a, const std::string* leave_at) {
  const auto head_end = r.until("\r\n\r\n");
  if (!head_end) {
    if (r.buf.empty()) return fmt::format("no answer ({})", r.clean ? "closed" : r.error);
    return fmt::format("a head cut off ({}): {}", r.clean ? "closed" : r.error, r.buf.substr(0, 200));
  }
  a.head = lower(std::string_view(r.buf).substr(0, *head_end + 2));
  if (!a.head.starts_with("http/1.1 ")) return "not an HTTP/1.1 answer: " + r.buf.substr(0, 200);
  a.status = static_cast<unsigned>(std::atoi(a.head.c_str() + 9));
  const std::size_t body_at = *head_end + 4;
  if (leave_at) {
    r.until(*leave_at, body_at);
    return {};
  }
  const auto length = header_in(a.head, "content-length");
  const auto coding = header_in(a.head, "transfer-encoding");
  const auto connection = header_in(a.head, "connection");
  a.closes = connection && *connection == "close";
  const bool no_body = head_request || a.status / 100 == 1 || a.status == 204 || a.status == 304;
  if (no_body) {
    r.buf.erase(0, body_at);
    return {};
  }
  if (coding) {
    if (*coding != "chunked") return "an unexpected transfer coding: " + *coding;
    std::size_t at = body_at;
    for (;;) {
      const auto line_end = r.until("\r\n", at);
      if (!line_end) return fmt::format("chunks cut off ({}) after: {}", r.clean ? "closed" : r.error, a.body);
      const std::string_view line = std::string_view(r.buf).substr(at, *line_end - at);
      std::size_t size = 0;
      const auto parsed = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (parsed.ec != std::errc() || parsed.ptr == line.data()) return fmt::format("a bad chunk size line: {}", line);
      at = *line_end + 2;
      if (size == 0) {
        const auto end = r.until("\r\n", at);  // no trailers: the empty line
        if (!end || *end != at) return "the last chunk cut off";
        r.buf.erase(0, at + 2);
        return {};
      }
      if (!r.at_least(at + size + 2)) return fmt::format("a chunk cut off ({}) after: {}", r.clean ? "closed" : r.error, a.body);
      a.body.append(r.buf, at, size);
      if (r.buf.compare(at + size, 2, "\r\n") != 0) return "a chunk without its line end";
      at += size + 2;
    }
  }
  if (length) {
    const std::size_t n = std::stoul(*length);
    if (!r.at_least(body_at + n))
      return fmt::format("a body cut off at {} of {} bytes ({})", r.buf.size() - body_at, n, r.clean ? "closed" : r.error);
    a.body = r.buf.substr(body_at, n);
    r.buf.erase(0, body_at + n);
    return {};
  }
  // Delimited by the end of the connection: it must end regularly.
  while (r.more()) {
  }
  if (!r.clean) return "a body until the close ended by " + r.error;
  a.body = r.buf.substr(body_at);
  r.buf.clear();
  a.closes = true;
  return {};
}

}  // namespace detail

// Runs one visit on a new connection to `port`: empty when all went as it
// must, else what went wrong.
inline std::string run_visit(std::uint16_t port, const Visit& v) {
  using detail::Reader;
  const int fd = detail::connect_to(port);
  if (fd < 0) return "cannot connect";
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Reader r{fd};
  for (std::size_t i = 0; i < v.exchanges.size(); ++i) {
    const Exchange& x = v.exchanges[i];
    const bool last = i + 1 == v.exchanges.size();
    if (!detail::send_all(fd, x.request)) return fmt::format("request {}: cannot send", i);
    if (last && v.end == Visit::End::half_close) ::shutdown(fd, SHUT_WR);
    detail::Answer a;
    const bool leaving = last && v.end == Visit::End::leave;
    std::string fault = detail::read_answer(r, x.head_request, a, leaving ? &v.leave_at : nullptr);
    if (!fault.empty()) {
      // A client that half-closed is taken as gone once the server sees the
      // end of its input: before the answer, there is none at all; during a
      // streamed one (its end may arrive after the request, a while later),
      // that answer is cut off by the server's regular close. An answer with
      // a length, written at once, always arrives whole.
      if (last && v.end == Visit::End::half_close && r.ended && r.clean) {
        if (r.buf.empty() && fault.starts_with("no answer")) return {};
        if (detail::header_in(a.head, "transfer-encoding") == "chunked") return {};
      }
      return fmt::format("request {}: {}", i, fault);
    }
    if (a.status != x.status) return fmt::format("request {}: status {} instead of {}: {}", i, a.status, x.status, a.head);
    if (leaving) return {};
    if (!x.body_has.empty() && a.body.find(x.body_has) == std::string::npos)
      return fmt::format("request {}: the body lacks '{}': {}", i, x.body_has, a.body.substr(0, 300));
    if (!last && a.closes) return fmt::format("request {}: the connection closes before the next request", i);
  }
  if (v.server_closes || v.end == Visit::End::half_close) {
    // Nothing more, then the server's close.
    while (r.more()) {
    }
    if (!r.buf.empty()) return "bytes after the last answer: " + r.buf.substr(0, 200);
    if (!r.clean && v.server_closes) return "the connection ended by " + r.error + ", not closed";
  }
  return {};
}

// Runs `visits` on `threads` client threads at once; the faults found, one
// line each ("name: what").
inline std::vector<std::string> run_visits(std::uint16_t port, const std::vector<Visit>& visits, int threads) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      for (std::size_t i; (i = next++) < visits.size();) {
        std::string fault = run_visit(port, visits[i]);
        if (fault.empty()) continue;
        std::lock_guard lock(mu);
        faults.push_back(visits[i].name + ": " + fault);
      }
    });
  }
  for (auto& c : clients) c.join();
  return faults;
}

// `kinds` in turn, `count` visits in all.
inline std::vector<Visit> round_of(const std::vector<Visit>& kinds, std::size_t count) {
  std::vector<Visit> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(kinds[i % kinds.size()]);
  return out;
}

}  // namespace fennowl::test::mixed
