#pragma once
// Loopback TCP as the core needs it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvu_lib::platform::net {

using Clock = std::chrono::steady_clock;

// Whether 127.0.0.1:port accepts a TCP connection within the time-out; the connection is closed
// at once.
bool can_connect(uint16_t port, std::chrono::milliseconds timeout);

// Binds 127.0.0.1:port (SO_REUSEADDR, so a TIME_WAIT left by a probe reads as free) and closes it.
bool port_is_free(uint16_t port);

// One TCP connection to 127.0.0.1. Every call is bounded: the socket is non-blocking and each
// operation waits with poll up to its time-out and never past the connection's deadline, so a peer
// that accepts and then trickles or stalls cannot hold the caller longer than the caller chose.
class TcpConnection {
 public:
  TcpConnection() = default;
  TcpConnection(TcpConnection&& o) noexcept;
  TcpConnection& operator=(TcpConnection&& o) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // deadline: the latest moment any later operation on this connection may wait until.
  static Result<TcpConnection> connect(uint16_t port, std::chrono::milliseconds timeout,
                                       Clock::time_point deadline = Clock::time_point::max());

  Status write_all(std::string_view data);
  // One read of at most max bytes, waiting at most timeout. Empty: the peer closed.
  Result<std::string> read_once(std::size_t max, std::chrono::milliseconds timeout);

  struct ToEnd {
    std::string data;
    bool closed = false;  // the peer closed the connection: data is the whole answer
    std::string error;    // why reading stopped otherwise (time-out, deadline, size cap, error)
  };
  // Reads until the peer closes, each read waiting at most per_read, at most cap bytes in all.
  ToEnd read_to_end(std::chrono::milliseconds per_read, std::size_t cap);

  void close();

 private:
  explicit TcpConnection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  int fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace norvu_lib::platform::net
