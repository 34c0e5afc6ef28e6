#pragma once
// One GET to the engine on 127.0.0.1: a fresh connection, the request, and an answer read within
// the caller's bounds. Every exchange with the engine goes through here, so that a peer that
// accepts and then stalls or trickles holds the caller (often the main thread) only for the time
// its limits allow, and an endless answer fills no more memory than its cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace norvu_lib::platform {

struct EngineGetLimits {
  std::chrono::milliseconds connect{500};
  // The whole exchange, the connection included; none: each step is bounded by its own time-out.
  std::optional<std::chrono::milliseconds> deadline;
  // One read; with first_read_only the answer's only read, otherwise the longest gap between reads.
  std::chrono::milliseconds read{1000};
  // The most bytes read; an answer that reaches it is marked capped.
  std::size_t max_bytes = 64 * 1024;
  // A status check needs only the first bytes that arrive.
  bool first_read_only = false;
};

struct EngineAnswer {
  enum class Stage {
    NotConnected,  // nobody took the connection
    NotSent,       // the engine took it, but the request could not be written
    Answered,      // data is what came (possibly nothing)
  };
  Stage stage = Stage::NotConnected;
  std::string data;     // head and body as they came, at most max_bytes
  bool closed = false;  // the engine closed the connection: data is the whole answer
  bool capped = false;  // reading stopped at max_bytes: the answer may go on
  std::string error;    // why reading stopped otherwise (time-out, error)
};

// "GET <path> HTTP/1.1" with "Host: localhost:<port>" and "Connection: close".
EngineAnswer engine_get(Net& net, uint16_t port, std::string_view path,
                        const EngineGetLimits& limits);

}  // namespace norvu_lib::platform
