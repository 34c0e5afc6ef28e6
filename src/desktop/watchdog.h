#pragma once
// The main-thread watchdog: a tick is posted to the main loop every interval; a main thread that
// leaves it unanswered is warned about after three checks and ends the process after nine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/app.h"

namespace norvu_lib {

// Starts the watchdog's thread (a setup step; the thread is never joined).
void start_watchdog(App& app);

// The watchdog as the App holds it; the setup step starts it once.
class Watchdog {
 public:
  virtual ~Watchdog() = default;
  virtual void start(App& app) = 0;
};
// The program's: start_watchdog over the app's main loop.
class MainThreadWatchdog final : public Watchdog {
 public:
  void start(App& app) override { start_watchdog(app); }
};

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
// The loop's timing and hooks as the program runs them over app's main loop: the interval of the
// app's configuration, the pause before the exit a tenth of it.
WatchdogDeps watchdog_deps(App& app);
// Starts the watchdog's thread over the given timing and hooks.
void start_watchdog(const WatchdogDeps& deps);

}  // namespace norvu_lib
