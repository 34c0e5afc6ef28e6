#pragma once
// Loopback TCP as the core needs it: probes of a port and bounded exchanges with a local server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvu_lib::platform {

// One TCP connection to 127.0.0.1. Every call is bounded: each operation waits up to its time-out
// and never past the connection's overall limit, so a peer that accepts and then trickles or
// stalls cannot hold the caller longer than the caller chose.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual Status write_all(std::string_view data) = 0;
  // One read of at most max bytes, waiting at most timeout. Empty: the peer closed.
  virtual Result<std::string> read_once(std::size_t max, std::chrono::milliseconds timeout) = 0;

  struct ToEnd {
    std::string data;
    bool closed = false;  // the peer closed the connection: data is the whole answer
    std::string error;    // why reading stopped otherwise (time-out, limit, size cap, error)
  };
  // Reads until the peer closes, each read waiting at most per_read, at most cap bytes in all.
  virtual ToEnd read_to_end(std::chrono::milliseconds per_read, std::size_t cap) = 0;
};

// A hold on an address that takes no connections; released when destroyed.
class PortClaim {
 public:
  virtual ~PortClaim() = default;
};

class Net {
 public:
  virtual ~Net() = default;

  // Holds [::1]:port: a TCP socket bound there (IPv6 only, no address reuse) that never listens.
  // Nobody else can bind the address while it is held, and a connection to it is refused at once,
  // so a client of "localhost" that tries ::1 first falls back to 127.0.0.1. A system without IPv6
  // loopback has nothing to hold: success. The error is the system's text.
  virtual Result<std::unique_ptr<PortClaim>> claim_ipv6_loopback(uint16_t port) = 0;

  // Whether 127.0.0.1:port accepts a TCP connection within the time-out; the connection is closed
  // at once.
  virtual bool can_connect(uint16_t port, std::chrono::milliseconds timeout) = 0;
  // Binds 127.0.0.1:port (SO_REUSEADDR, so a TIME_WAIT left by a probe reads as free) and closes
  // it.
  virtual bool port_is_free(uint16_t port) = 0;
  // Connects within `timeout`. `overall`, counted from now, bounds every later wait on the
  // connection; none: each operation is bounded by its own time-out only.
  virtual Result<std::unique_ptr<Connection>> connect(
      uint16_t port, std::chrono::milliseconds timeout,
      std::optional<std::chrono::milliseconds> overall) = 0;
};

}  // namespace norvu_lib::platform
