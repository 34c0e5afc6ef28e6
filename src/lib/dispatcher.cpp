// Minimal dispatcher until the command table lands.
#include "lib/dispatcher.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace norvu_lib {

namespace {
// Starts at 0; set_heartbeat_stamp overwrites it from any thread, and heartbeat_stamp reads the
// last stored value.
std::atomic<uint64_t> g_heartbeat{0};
}

// Every command is refused: no handler is registered, and the reply is never used.
bool invoke_handler(App&, const std::string&, const Json&, Reply) { return false; }
std::vector<std::string_view> command_names() { return {}; }
uint64_t heartbeat_stamp() { return g_heartbeat.load(); }
void set_heartbeat_stamp(uint64_t s) { g_heartbeat.store(s); }
// The thread is detached, so the caller gets no handle to wait for it or learn when it ends.
void spawn_task(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }
std::string not_built_error(std::string_view command) {
  return fmt::format("command {} is not available in this build", command);
}

}  // namespace norvu_lib
