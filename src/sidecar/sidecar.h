#pragma once
// The engine supervisor's entry points as the rest of the program uses them.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "lib/app.h"

namespace norvu_lib::sidecar {

inline constexpr uint16_t kEnginePort = 8555;

// The only way the engine is (re)started: clears the stopping flag and starts the engine-start
// thread, which emits sidecar-ready or sidecar-failed, waits for readiness, redirects "main" and
// starts the monitor once per process.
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

// The folder "resources" beside the executable (not tested for existence).
Result<std::filesystem::path> resources_dir();

}  // namespace norvu_lib::sidecar
