#include "common/fatal.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace norvu_lib {

void fatal(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write, so the line is whole even when other threads write to standard error meanwhile.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  log::flush();
  ::_exit(kFatalExitCode);
}

void spawn_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

std::thread start_thread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

}  // namespace norvu_lib
