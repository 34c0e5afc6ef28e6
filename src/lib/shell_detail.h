#pragma once
// Pieces of the application shell that tests reach directly: pure rules (sizes, texts, hashing),
// the engine calls behind the quit flow, and the watchdog's loop with its timing and exits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/utf8.h"
#include "lib/app.h"
#include "platform/services.h"
#include "platform/web_shell.h"
#include "sidecar/sidecar.h"

namespace norvu_lib {

// --- main window ---

// Size given to a fresh or oversized main window on a work area of W x H logical pixels.
platform::Size first_show_size(double work_width, double work_height);
// Window-state file of the shell; none when the configuration folder is unknown.
std::optional<std::filesystem::path> window_state_file();

// --- tray texts and quit ---

// The language rules read the first preferred UI language.
std::string tray_language(const std::vector<std::string>& preferred);
bool quit_question_in_korean(const std::vector<std::string>& preferred);
// The confirmation dialog for this jobs answer (a count, or an answer without a valid count).
platform::ConfirmDialog quit_question(const sidecar::JobsCount& jobs,
                                      const std::vector<std::string>& preferred);

// The engine calls of the quit flow; the real ones go to the engine supervisor.
struct EngineOps {
  std::function<sidecar::JobsCount()> running_jobs_count;
  std::function<void()> stop_engine;
};
EngineOps default_engine_ops();
void handle_tray_menu_event(App& app, const std::string& id, const EngineOps& engine);
void on_quit_confirmed(App& app, bool confirmed, const EngineOps& engine);

// --- watchdog ---

struct WatchdogCounters {
  std::atomic<uint64_t> posted{0};
  std::atomic<uint64_t> answered{0};
};
// The process's counters, raised by watchdog_heartbeat.
WatchdogCounters& watchdog_counters();
void watchdog_heartbeat(WatchdogCounters& counters, uint64_t t);

struct WatchdogDeps {
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds exit_pause{500};
  std::function<void(std::chrono::milliseconds)> sleep;
  // Hands a closure to the main thread; false when it was not taken.
  std::function<bool(std::function<void()>)> post;
  std::function<std::string()> step;
  std::function<void()> flush_log;
  // Ends the process; the loop returns only when this returns (tests).
  std::function<void(int code)> exit_process;
};
void watchdog_loop(WatchdogCounters& counters, const WatchdogDeps& deps);
// The loop's timing and hooks as the program runs them over app's main loop.
WatchdogDeps watchdog_deps(App& app);

// --- desktop utility commands ---

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);
std::string device_id_for(const std::string& host, const std::string& user);
// Empty when the name is a plain file name, else the reason it is refused.
std::optional<std::string> refuse_html_file_name(const std::string& filename);
Result<std::string> save_and_open_html_in(platform::LinkOpener& opener,
                                          const std::optional<std::filesystem::path>& temp_dir,
                                          const std::string& html, const std::string& filename);
Json check_resources_ready_in(const Result<std::filesystem::path>& resources);

}  // namespace norvu_lib
