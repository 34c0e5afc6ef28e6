/*
 * Looks a program up through the PATH of the program's environment object, then runs it by that
 * absolute path with the whole environment plus the run's extra variables, bounded by its
 * time-out. incomplete_run folds a failed start, a time-out or a failed wait into one text.
 */
#include "assist/children.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/os.h"

namespace norvu_lib::assist {

std::optional<std::string> find_program(const platform::OsServices& os, const std::string& name) {
  // A leading slash counts as absolute and is returned without checking that the file exists.
  if (!name.empty() && name.front() == '/') return name;
  auto path = os.env->get("PATH").value_or("");
  auto found = os.spawn->find_in_path(name, path);
  if (!found) return std::nullopt;
  return found->string();
}

Result<platform::RunOutcome> run_child(const platform::OsServices& os, const ChildRun& run) {
  auto program = find_program(os, run.program);
  if (!program) return make_error(errno_text(ENOENT));
  platform::RunSpec spec;
  spec.program = *program;
  spec.args = run.args;
  spec.env = os.env->snapshot();
  // Extra variables replace same-named ones from the snapshot.
  for (const auto& [k, v] : run.extra_env) spec.env[k] = v;
  spec.input = run.input;
  spec.capture_out = run.capture_out;
  spec.capture_err = run.capture_err;
  spec.timeout = run.timeout;
  return os.spawn->run_captured(spec);
}

std::optional<std::string> incomplete_run(const Result<platform::RunOutcome>& run,
                                          std::chrono::milliseconds limit) {
  if (!run) return run.error();
  if (run->timed_out) return timed_out_text(limit);
  if (run->wait_error) return *run->wait_error;
  return std::nullopt;
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  // Whole seconds, truncated: 90000 ms reads 90s, 500 ms reads 0s.
  return fmt::format("timed out after {}s and was ended",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace norvu_lib::assist
