/*
 * Runs a spawned child to its end within a limit, naming the program in each error: a spawn
 * failure, a wait failure or a time-out.
 */
#include "platform/process.h"

#include <fmt/format.h>

namespace norvu_lib::platform {

std::string ExitStatus::text() const {
  return signaled ? fmt::format("signal: {}", code) : fmt::format("exit status: {}", code);
}

Result<ExitStatus> run_to_end(Spawner& spawner, const ProcessSpec& spec,
                              std::chrono::milliseconds limit) {
  const std::string name = spec.program.string();
  auto child = spawner.spawn(spec);
  if (!child) return make_error(fmt::format("{} could not be started: {}", name, child.error()));
  auto ended = (*child)->wait(limit);
  if (!ended) return make_error(fmt::format("{} could not be waited for: {}", name, ended.error()));
  // Still running after the limit: it is killed, then waited for without a limit so that it is
  // reaped; their own failures are dropped, and the time-out is the error.
  if (!ended->has_value()) {
    (void)(*child)->kill();
    (void)(*child)->wait(std::nullopt);
    return make_error(fmt::format("{} did not finish in time", name));
  }
  return **ended;
}

}  // namespace norvu_lib::platform
