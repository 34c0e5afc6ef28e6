// The main-thread watchdog: a tick is posted to the main loop every interval; a main thread that
// leaves it unanswered is warned about after three checks and ends the process after nine.
#include "desktop/watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "app_windows/nrvapp.h"
#include "common/fatal.h"
#include "common/log.h"
#include "config/context.h"

namespace norvu_lib {

namespace {

constexpr int kWarnAt = 3;
constexpr int kExitAfter = 8;
constexpr int kExitCode = 3;

}  // namespace

WatchdogCounters& watchdog_counters() {
  static WatchdogCounters counters;
  return counters;
}

void watchdog_heartbeat(WatchdogCounters& counters, uint64_t t) {
  uint64_t seen = counters.answered.load();
  while (seen < t && !counters.answered.compare_exchange_weak(seen, t)) {
  }
}

void watchdog_loop(WatchdogCounters& counters, const WatchdogDeps& deps) {
  int misses = 0;
  for (;;) {
    deps.sleep(deps.interval);
    if (counters.answered.load() >= counters.posted.load()) {
      misses = 0;
    } else {
      ++misses;
      if (misses == kWarnAt) {
        log::warn(log::kLib, "[WATCHDOG] main thread slow for {} (last app-window step: {})",
                  log::duration_text(deps.interval * kWarnAt), deps.step());
      }
    }
    if (misses > kExitAfter) break;
    if (misses == 0) {
      const uint64_t t = counters.posted.fetch_add(1) + 1;
      WatchdogCounters* c = &counters;
      (void)deps.post([c, t] { watchdog_heartbeat(*c, t); });
    }
  }
  log::error(log::kLib,
             "[WATCHDOG] main thread not responding for {} (last app-window step: {}) — exiting",
             log::duration_text(deps.interval * (kExitAfter + 1)), deps.step());
  deps.flush_log();
  deps.sleep(deps.exit_pause);
  deps.exit_process(kExitCode);
}

WatchdogDeps watchdog_deps(App& app) {
  WatchdogDeps deps;
  if (auto interval = app.context().watchdog_interval) deps.interval = *interval;
  deps.exit_pause = deps.interval / 10;
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.post = [&app](std::function<void()> fn) {
    // A main thread that sits in its loop's wait would run the tick at once: it is answered here,
    // and an idle program is not woken every interval for it.
    if (app.shell().main_loop_waiting()) {
      fn();
      return true;
    }
    return app.shell().post(std::move(fn));
  };
  deps.step = [] { return nrvapp::last_app_window_step(); };
  deps.flush_log = [] { log::flush(); };
  // Nothing else is stopped: the next start's port clean-up removes a left-over engine.
  deps.exit_process = [](int code) { std::_Exit(code); };
  return deps;
}

void start_watchdog(App& app) {
  start_watchdog(watchdog_deps(app));
}

void start_watchdog(const WatchdogDeps& deps) {
  spawn_detached([deps] { watchdog_loop(watchdog_counters(), deps); });
}

}  // namespace norvu_lib
