#pragma once
// The one way the process ends on a broken invariant: the message goes to standard error, the log
// is flushed, and the process ends at once with kFatalExitCode, whichever thread calls it. Nothing
// unwinds and no destructor runs: other threads may still hold what a clean-up would free.
//
// Ordinary ends with a meaning of their own (a helper mode's result, the watchdog's 3, a finished
// quit) are not fatal and do not come here.

#include <functional>
#include <string_view>
#include <thread>

namespace norvu_lib {

inline constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal(std::string_view text);

// Runs fn on a detached thread of its own; a thread that cannot be made is fatal ("failed to spawn
// thread"): the work it would carry (an answer, a wait, a watch) has no other road.
void spawn_detached(std::function<void()> fn);

// Runs fn on a thread of its own that the caller joins; a thread that cannot be made is fatal, as
// above.
std::thread start_thread(std::function<void()> fn);

}  // namespace norvu_lib
