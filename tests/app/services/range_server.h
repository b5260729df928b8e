// A small HTTP file server on 127.0.0.1 for the downloader's tests and
// benchmark. It serves one body at every path, honours "Range: bytes=N-"
// with 206, and can be told to misbehave. One connection at a time, on its
// own thread, every answer with "Connection: close".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fennowl::test {

class RangeServer {
 public:
  struct Behaviour {
    bool ignoreRange = false;      // answer 200 with the whole body
    int status = 0;                // answer this status with a short body
    bool noLength = false;         // no Content-Length; the end is the close
    std::int64_t cutAfter = -1;    // close after this many body bytes (once)
    bool cutEveryTime = false;     // ... at every request
    std::int64_t holdAfter = -1;   // stop sending after this many bytes, keep the connection
  };
  struct Request {
    std::string target;
    std::string range;  // the Range header's value, empty when none
  };

  // The body: `pattern` repeated up to `size` bytes.
  RangeServer(std::string pattern, std::int64_t size);
  ~RangeServer();
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  void setBehaviour(const Behaviour& b);
  std::vector<Request> requests() const;
  // The body's bytes [from, from + n).
  std::string slice(std::int64_t from, std::int64_t n) const;
  std::int64_t size() const { return size_; }

 private:
  void run();
  void serve(int fd);

  std::string pattern_;
  std::int64_t size_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Behaviour behaviour_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace fennowl::test
