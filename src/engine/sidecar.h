#pragma once
// The engine supervisor's entry points as the rest of the program uses them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/result.h"
#include "config/names.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace norvu_lib::sidecar {

inline constexpr uint16_t kEnginePort = names::kEnginePort;

// The only way the engine is (re)started: clears the stopping flag and starts the engine-start
// thread, which emits sidecar-ready or sidecar-failed, waits for readiness, redirects "main" and
// starts the monitor once per process. A request while a start is under way joins that start.
void spawn_engine_start(App& app, std::string workspace);

// The only way the engine is stopped: graceful request, 3 s, then the process tree is killed.
void stop_engine();

// Body of get_sidecar_port: the port, or "Sidecar not started".
Result<uint16_t> engine_port(const AppState& state);

// The engine's running jobs. Unreachable engine: Unreachable. An engine that answered without a
// valid count: Unreadable, which the quit treats as "jobs may run".
struct JobsCount {
  enum class Kind { Count, Unreachable, Unreadable };
  Kind kind = Kind::Unreachable;
  uint32_t count = 0;
};
JobsCount running_jobs_count();

// The launch secret, made on first use (64 lower-case hex digits).
std::string launch_secret();
// Adopts a secret when none is set yet (the first value wins).
void set_launch_secret(std::string secret);

// The folder "resources" beside the executable (not tested for existence).
using platform::resources_dir;

// The engine probe: a fresh connection to 127.0.0.1:port, "GET <path>", success only for an answer
// that begins "HTTP/1.1 200" or "HTTP/1.0 200" in its first read.
bool probe_engine_http(platform::Net& net, uint16_t port, std::string_view path);

// Before a window is sent to the engine: whether every socket listening on the engine port belongs
// to the engine we started; otherwise the error names the holder. Nothing is checked before an
// engine was launched.
Status verify_engine_port();

// Whether the current engine runs under the elevated helper, and the wait for it to go.
bool is_elevated_engine();
bool wait_elevated_engine_exit(std::chrono::milliseconds limit);

}  // namespace norvu_lib::sidecar
