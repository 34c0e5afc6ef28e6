#pragma once
// Watching a process that may not be our child (the elevated helper's launcher), or a child of
// ours without reaping it, through a handle that stays bound to that process after it ends: unlike
// its pid number, the handle can never come to name a later process.

#include <chrono>
#include <optional>

namespace norvu_lib::platform {

class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Waits at most the limit (none: for ever); true once the process has ended. A child of ours is
  // left unreaped, so its pid stays its own until its owner reaps it.
  virtual bool wait_gone(std::optional<std::chrono::milliseconds> limit) = 0;
};

}  // namespace norvu_lib::platform
