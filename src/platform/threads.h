#pragma once
// Starting a thread the caller never joins. Behind an interface so that a test runs the body
// inline, or holds it and runs it when it chooses, and so sees every step in one fixed order.

#include <functional>

namespace norvu_lib::platform {

class Threads {
 public:
  virtual ~Threads() = default;
  // Runs body on a detached thread of its own; failing to make one ends the process.
  virtual void start_detached(std::function<void()> body) = 0;
};

// The machine's threads.
Threads& detached_threads();

}  // namespace norvu_lib::platform
