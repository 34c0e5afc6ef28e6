#pragma once
// What a build of the program may change before anything starts. The program that ships links
// build_seams.cpp next to this header, which changes nothing; the test build links its own
// definition from the test tree instead, so nothing a test steers the program with ships.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "config/context.h"
#include "engine/supervisor.h"
#include "platform/environment.h"
#include "platform/http.h"
#include "tool_packages/provision.h"

namespace norvu_lib {

struct BuildSeams {
  // Where the tool packages come from and the key that signs them; none: the built-in source.
  std::optional<resources::PackageSource> package_source;
  // Changes to the updater's settings and its HTTP client (endpoint, key, trust); none: none.
  std::function<void(config::AppContext&, platform::HttpClientOptions&)> updates;
  // The engine supervisor's timings; none: the program's.
  std::optional<sidecar::Timings> engine_timings;
  // The main-thread watchdog's check interval; none: the program's.
  std::optional<std::chrono::milliseconds> watchdog_interval;
  // Hands the main loop, once set up, a closure that never returns: a hung program.
  bool block_main_thread = false;
  // A file the shell appends its window facts to, one JSON object a line; empty: none written.
  std::filesystem::path window_report;
};

// Read once at the start, while the process has one thread.
BuildSeams build_seams(const platform::Environment& env);

}  // namespace norvu_lib
