#pragma once
// Outside programs as the assistant helpers run them: found through the PATH of the environment
// the child receives (the program's own environment object, with the changes made since start),
// started by absolute path with that whole environment, and bounded in time.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/os.h"
#include "platform/process.h"

namespace norvu_lib::assist {

struct ChildRun {
  std::string program;  // a name looked up in the child's PATH, or an absolute path
  std::vector<std::string> args;
  std::optional<std::string> input;  // bytes for standard input; none: the null device
  bool capture_out = true;
  bool capture_err = true;
  std::chrono::milliseconds timeout{60000};
  std::map<std::string, std::string> extra_env;  // set on top of the program's environment
};

// The program's path as the child's PATH finds it (empty and relative entries skipped).
std::optional<std::string> find_program(const platform::OsServices& os, const std::string& name);

// Error: the program is not found or cannot be started, with the system's text.
Result<platform::RunOutcome> run_child(const platform::OsServices& os, const ChildRun& run);

// Why a run did not complete (not started, timed out, not waited for), or none when it did.
std::optional<std::string> incomplete_run(const Result<platform::RunOutcome>& run,
                                          std::chrono::milliseconds limit);

// "timed out after {}s and was ended"
std::string timed_out_text(std::chrono::milliseconds limit);

}  // namespace norvu_lib::assist
