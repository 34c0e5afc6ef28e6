#pragma once
// The elevated helper: the program started with `--elevated-sidecar <request file>` (through the
// elevation prompt) or `--engine-task` (through the scheduled task, request.json in the exchange
// folder) checks the launcher's request, starts the engine on the launcher's behalf, answers once
// in status.json and stays until the engine has ended. It makes no window and writes no log: it
// speaks through status.json, its exit code and the engine.
//
// Exit codes: 2 the request was refused, 3 the engine could not be started, the engine's own code
// (128 + signal for a signal death) once it has ended, 4 when waiting for it failed.
//
// The engine dies with the helper (a parent-death signal tied to the helper's main thread, which
// spawns it and lives until the end) and about 5 s after the launcher: a guard thread watches the
// launcher through a process handle and then ends the engine's tree, but only while the engine is
// still unreaped, so its pid can never be a later process's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvu_lib::sidecar {
class Supervisor;
}

namespace norvu_lib::elevated {

namespace fs = std::filesystem;

struct EntryOutcome {
  bool handled = false;
  int exit_code = 0;
};

inline constexpr std::string_view kPromptSwitch = "--elevated-sidecar";
inline constexpr std::string_view kTaskSwitch = "--engine-task";

inline constexpr int kExitRejected = 2;
inline constexpr int kExitNotStarted = 3;
inline constexpr int kExitWaitFailed = 4;

// Looks at the command line (program path first) before anything else is built; handled when the
// process was the helper, which has then run to its end, its engine started by `engine`.
EntryOutcome elevated_entry(const std::vector<std::string>& args, sidecar::Supervisor& engine);

// The whole helper run for one request file; gives the exit code.
int elevated_helper_main(const fs::path& request, sidecar::Supervisor& engine);

// Variables that could steer the engine's runtimes or its tools, removed before the engine starts.
inline constexpr std::string_view kSteeringVariables[] = {
    "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "JAVA_OPTS",    "CLASSPATH",
    "PYTHONPATH",        "PYTHONHOME",    "PYTHONSTARTUP",    "NODE_OPTIONS", "NODE_PATH",
    "BASH_ENV",          "ENV",           "PERL5OPT",         "RUBYOPT"};

// A request older than this (by its file's last write) is stale; one from the future too.
inline constexpr std::chrono::seconds kRequestLifetime{60};
// Whether a request file last written at `written` is still fresh at `now`.
bool request_is_fresh(fs::file_time_type written, fs::file_time_type now);
// How long the engine outlives its launcher.
inline constexpr std::chrono::seconds kOrphanGrace{5};

// The executable of a running process, as the system names it.
std::optional<fs::path> parent_image_path(uint32_t pid);
// Both paths name the same file (links followed); false when either cannot be looked at.
bool same_file_path(const fs::path& a, const fs::path& b);
// 64 hexadecimal digits of either case.
bool valid_secret(std::string_view secret);

}  // namespace norvu_lib::elevated
