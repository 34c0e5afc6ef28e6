#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "desktop/watchdog.h"
#include "support/fake_shell.h"

namespace {

using namespace std::chrono_literals;
using norvu_lib::WatchdogCounters;
using norvu_lib::WatchdogDeps;

struct StopRun {};

// A scaled clock over the program's own watchdog timing and main-loop hand-off: sleeping advances
// fake time, and the fake shell's main loop runs what was posted to it whenever it is not inside
// one of its blocked spans.
struct Sim {
  std::chrono::milliseconds now{0};
  std::chrono::milliseconds until{0};
  struct Span {
    std::chrono::milliseconds from, to;
  };
  std::vector<Span> blocked;
  std::vector<std::string> events;  // "warn@20000", "error@50000", "flush@...", "exit 3@..."
  std::string step;
  WatchdogCounters counters;
  norvu_test::FakeApp f;

  Sim() { f.shell.manual_main_loop = true; }

  bool is_blocked() const {
    for (const auto& b : blocked) {
      if (now >= b.from && now < b.to) return true;
    }
    return false;
  }
  void run_main() {
    if (!is_blocked()) f.shell.run_posted();
  }
  std::string at(const std::string& what) const { return what + "@" + std::to_string(now.count()); }

  void run(std::chrono::milliseconds limit) {
    until = limit;
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level level, std::string_view, std::string_view m) {
          std::string kind = level == norvu_lib::log::Level::Warn ? "warn" : "error";
          events.push_back(at(kind + " " + std::string(m)));
        });
    WatchdogDeps deps = norvu_lib::watchdog_deps(f.app);
    deps.sleep = [this](std::chrono::milliseconds d) {
      if (now + d > until) throw StopRun{};
      // The main thread may run work at any moment of the sleep; the checks only see its result.
      now += d;
      run_main();
    };
    deps.step = [this] { return step; };
    deps.flush_log = [this] { events.push_back(at("flush")); };
    deps.exit_process = [this](int code) { events.push_back(at("exit " + std::to_string(code))); };
    try {
      norvu_lib::watchdog_loop(counters, deps);
    } catch (const StopRun&) {
    }
    norvu_lib::log::set_capture(nullptr);
  }
};

std::string warn_line(const std::string& step) {
  return "warn [WATCHDOG] main thread slow for 15s (last app-window step: " + step + ")";
}
std::string error_line(const std::string& step) {
  return "error [WATCHDOG] main thread not responding for 45s (last app-window step: " + step +
         ") \u2014 exiting";
}

TEST(Watchdog, AnsweringMainThreadNeverLogs) {
  Sim sim;
  sim.run(500s);
  EXPECT_TRUE(sim.events.empty());
  EXPECT_EQ(sim.counters.posted.load(), 100u);
  EXPECT_EQ(sim.counters.answered.load(), 99u);  // the last tick is still queued
}

TEST(Watchdog, TwentySecondBlockWarnsOnceThenCarriesOn) {
  Sim sim;
  sim.step = "app-7 window ready";
  sim.blocked.push_back({7s, 27s});
  sim.run(300s);
  // Tick 1 is posted at 5 s and answered when the block ends; the third unanswered check is at
  // 20 s, the block is over before the fourth.
  EXPECT_EQ(sim.events, std::vector<std::string>{warn_line("app-7 window ready") + "@20000"});
  EXPECT_GT(sim.counters.posted.load(), 50u);
}

TEST(Watchdog, HungMainThreadWarnsThenLogsFlushesWaitsAndExitsWithThree) {
  Sim sim;
  sim.blocked.push_back({7s, 100000s});
  sim.run(1000s);
  EXPECT_EQ(sim.events,
            (std::vector<std::string>{warn_line("") + "@20000", error_line("") + "@50000",
                                      "flush@50000", "exit 3@50500"}));
  // While the tick stays unanswered no further tick is posted.
  EXPECT_EQ(sim.counters.posted.load(), 1u);
  EXPECT_EQ(sim.counters.answered.load(), 0u);
}

TEST(Watchdog, BlockEndingBetweenWarningAndExitResetsSilently) {
  Sim sim;
  sim.blocked.push_back({7s, 48s});  // answered at the 50 s check, the ninth miss would be there
  sim.run(400s);
  EXPECT_EQ(sim.events, std::vector<std::string>{warn_line("") + "@20000"});
}

// A main loop that sits in its wait for events takes every tick at once, so the watchdog answers
// it without posting anything; a main thread that stops coming back to its wait is caught as
// before, one interval after its last answered tick.
TEST(Watchdog, AMainLoopWaitingForEventsIsNotWokenAndABlockIsStillCaught) {
  const struct {
    std::optional<Sim::Span> block;
    std::vector<std::string> events;
  } cases[] = {
      {std::nullopt, {}},
      {Sim::Span{7s, 27s}, {warn_line("") + "@25000"}},
      {Sim::Span{7s, 100000s},
       {warn_line("") + "@25000", error_line("") + "@55000", "flush@55000", "exit 3@55500"}},
  };
  for (const auto& c : cases) {
    Sim sim;
    sim.f.shell.loop_waiting = [&sim] { return !sim.is_blocked(); };
    if (c.block) sim.blocked.push_back(*c.block);
    sim.run(500s);
    EXPECT_EQ(sim.events, c.events);
    if (!c.block) {
      EXPECT_EQ(sim.counters.posted.load(), 100u);
      EXPECT_EQ(sim.counters.answered.load(), 100u);
      EXPECT_TRUE(sim.f.shell.posted.empty()) << "a tick was posted to a waiting main loop";
    }
  }
}

TEST(Watchdog, HeartbeatOnlyRaisesTheAnsweredTick) {
  WatchdogCounters c;
  norvu_lib::watchdog_heartbeat(c, 5);
  norvu_lib::watchdog_heartbeat(c, 3);
  EXPECT_EQ(c.answered.load(), 5u);
  norvu_lib::watchdog_heartbeat(c, 6);
  EXPECT_EQ(c.answered.load(), 6u);
}

TEST(Watchdog, TheIntervalIsTheAppsConfigurationOrTheProgramsFiveSeconds) {
  const struct {
    std::optional<std::chrono::milliseconds> configured;
    std::chrono::milliseconds interval, exit_pause;
  } cases[] = {
      {std::nullopt, 5000ms, 500ms},
      {40ms, 40ms, 4ms},
  };
  for (const auto& c : cases) {
    norvu_test::FakeApp f;
    f.context.watchdog_interval = c.configured;
    const WatchdogDeps deps = norvu_lib::watchdog_deps(f.app);
    EXPECT_EQ(deps.interval, c.interval);
    EXPECT_EQ(deps.exit_pause, c.exit_pause);
  }
}

}  // namespace
