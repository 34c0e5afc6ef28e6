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

// Body of get_sidecar_port: the port, or "Sidecar not started".
Result<uint16_t> engine_port(const AppState& state);

// The engine's running jobs. Unreachable engine: Unreachable. An engine that answered without a
// valid count: Unreadable, which the quit treats as "jobs may run".
struct JobsCount {
  enum class Kind { Count, Unreachable, Unreadable };
  Kind kind = Kind::Unreachable;
  uint32_t count = 0;
};

// The engine probe: a fresh connection to 127.0.0.1:port, "GET <path>", success only for an answer
// that begins "HTTP/1.1 200" or "HTTP/1.0 200" in its first read.
bool probe_engine_http(platform::Net& net, uint16_t port, std::string_view path);

}  // namespace norvu_lib::sidecar
