#pragma once
// A listening TCP socket on 127.0.0.1 with a port the kernel chose, for test servers.

#include <cstdint>
#include <utility>

namespace norvu_test {

// Listening socket (close-on-exec) and its port; the fd is -1 when the socket could not be made.
// SO_REUSEADDR is set, as the program's own port test sets it.
std::pair<int, uint16_t> loopback_listener(int backlog = 64);

}  // namespace norvu_test
