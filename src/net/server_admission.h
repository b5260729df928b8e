// Who the HTTP server lets in, and where their requests are served: the
// table of open connections, the descriptors kept in reserve, closing the
// connections idle longest to make room for new clients, marking a new
// connection there is no room for (it is then answered by the overload
// handler and closed), and the balance of requests between the event
// loops. Private to net/ (only its .cpp files include this header).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace fennowl::http {

class ConnectionOwner;
class ServerConnection;

class Admission {
 public:
  // `loops`: the executors connections run on (each a single-threaded event
  // loop; none: one executor, no balance to keep). `descriptors_per_connection`:
  // what a busy connection may hold, its own descriptor included.
  Admission(std::vector<boost::asio::any_io_executor> loops, std::size_t descriptors_per_connection);

  // Lets in the connection accepted on `socket`, to run on `loop`: it joins
  // the table. When the descriptors left would not serve it, an idle
  // connection is closed to make room, or, when none is idle, the new one
  // is marked `shed` (see `shedding_full`).
  std::shared_ptr<ServerConnection> admit(std::shared_ptr<ConnectionOwner> owner, boost::asio::ip::tcp::socket socket,
                                          std::size_t loop);
  // Accepting failed for want of a descriptor: closes up to a reserve's
  // worth of idle connections; how many were picked.
  std::size_t make_room();
  // Shed connections hold descriptors of the reserve too: beyond half of
  // it, new connections wait in the listen queue (not refused, not
  // closed) until some have gone.
  bool shedding_full() const { return shedding_.load() >= fd_reserve() / 2; }

  // See ConnectionOwner::place, served and ended.
  bool place(ServerConnection& conn);
  void served(ServerConnection& conn);
  void ended(ServerConnection& conn);

  // The open connections (for closing them), how many, and how many were
  // ever let in.
  std::vector<std::shared_ptr<ServerConnection>> open() const;
  std::size_t open_count() const;
  std::size_t accepted() const;

 private:
  // Descriptors kept free for the rest of the process (upstream
  // connections, files): an accepted connection whose descriptor reaches
  // into them makes room by closing an idle connection.
  std::size_t fd_reserve() const;
  // Closes up to `count` of the connections that have waited longest for
  // their next request (not `spare`); how many were picked.
  std::size_t close_longest_idle(std::size_t count, std::uint64_t spare);
  // The loop that serves a request arrived on a connection of `mine`
  // (counted there until `leave`).
  std::size_t enter(std::size_t mine);
  void leave(std::size_t loop);

  const std::vector<boost::asio::any_io_executor> loops_;
  const std::size_t descriptors_per_connection_;
  const std::size_t fd_limit_;
  const std::size_t fd_base_;  // descriptors the process held when the server was made
  // Requests being served on each of the loops.
  std::unique_ptr<std::atomic<int>[]> busy_;
  // Connections being answered by the overload handler.
  std::atomic<std::size_t> shedding_{0};

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::weak_ptr<ServerConnection>> conns_;
  std::uint64_t next_id_ = 0;
};

}  // namespace fennowl::http
