#pragma once
// Loopback TCP as the core needs it.

#include <chrono>
#include <cstdint>

namespace norvu_lib::platform::net {

// Whether 127.0.0.1:port accepts a TCP connection within the time-out; the connection is closed
// at once.
bool can_connect(uint16_t port, std::chrono::milliseconds timeout);

// Binds 127.0.0.1:port (SO_REUSEADDR, so a TIME_WAIT left by a probe reads as free) and closes it.
bool port_is_free(uint16_t port);

}  // namespace norvu_lib::platform::net
