#pragma once
// One logging facility: standard output and the log file, threshold info, UTC time stamps.
// A line reads "[<time>][<LEVEL>][<target>] <message>". The file is started afresh before it would
// grow past 40,000 bytes; what it held then is renamed to the previous file beside it ("norvu.log"
// becomes "norvu.prev.log"; one copy, replaced at each restart). A line reaches the file whole or
// not at all. Targets are the module names (norvu_lib, norvu_lib::sidecar, ...).

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace norvu_lib::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Options {
  std::filesystem::path file;  // empty: no file
  bool to_stdout = true;
  Level threshold = Level::Info;
  std::size_t max_file_bytes = 40000;
};

void init(const Options& options);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
void flush();

// A duration as log lines write it: whole seconds as "16s", anything else in milliseconds
// ("120ms").
std::string duration_text(std::chrono::milliseconds d);

// One line on standard error, flushed at once: diagnostics that stay out of the log.
void stderr_line(std::string_view line);

// Tests: every line that passes the threshold is also handed here (nullptr to stop).
void set_capture(std::function<void(Level, std::string_view target, std::string_view message)> f);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}

inline constexpr std::string_view kLib = "norvu_lib";
inline constexpr std::string_view kSidecar = "norvu_lib::sidecar";
inline constexpr std::string_view kElevated = "norvu_lib::elevated";
inline constexpr std::string_view kResources = "norvu_lib::resources";
// The tool environment and the assistant integrations keep the targets they always had: the log
// lines are read by people and tools that know them by these names.
inline constexpr std::string_view kToolEnv = "norvu_lib::shell";
inline constexpr std::string_view kUpdate = "norvu_lib::update";
inline constexpr std::string_view kNrvapp = "norvu_lib::nrvapp";
inline constexpr std::string_view kNrvappWin = "norvu_lib::nrvapp::win";
inline constexpr std::string_view kAssist = "norvu_lib::bridge";

}  // namespace norvu_lib::log
