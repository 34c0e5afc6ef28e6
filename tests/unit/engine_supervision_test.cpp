// The supervisor's decisions over fake operating-system services and a fake clock, without a
// socket, a process or a sleep: the engine-start thread, single-flight starts, the monitor's
// restarts, the heartbeat reload, the port clean-up, the stop and the exact time-outs of every
// exchange with the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "config/names.h"
#include "engine/routes.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "unit/engine_fakes.h"

namespace sc = norvu_lib::sidecar;
using norvu_test::FakeApp;
using norvu_test::FakeClock;
using norvu_test::LogCapture;
using norvu_test::ScriptedSupervisor;
using norvu_test::SupervisorFakes;
using Ms = std::chrono::milliseconds;
using State = sc::EngineState;

namespace {

// Held as a std::string so expected navigations can be built by concatenation, such as "main " +
// kSplash, matching the "label url" form the fake shell records.
const std::string kSplash(norvu_lib::config::kSplashUrl);

// Copies the list under the shell's mutex: the engine-start and monitor threads may navigate at
// the same time, so the test compares a snapshot rather than a vector still being appended to.
std::vector<std::string> navigations_of(FakeApp& f) {
  std::lock_guard l(f.shell.mu);
  return f.shell.navigations;
}

// The same snapshot rule for the scripts run in one window; even after wait_start_idle the lock
// keeps this read ordered after the start thread's writes.
std::vector<std::string> scripts_of(FakeApp& f, const std::string& label) {
  std::lock_guard l(f.shell.mu);
  return f.shell.windows[label].scripts;
}

// Records AppState's port at the moment each event is emitted.
class PortAtEmitShell : public norvu_test::FakeShell {
 public:
  // Must point at the AppState under test before anything emits, since emit_all dereferences it
  // without a check.
  norvu_lib::AppState* state = nullptr;
  // One entry per emitted event, in order; an empty optional in an entry would mean that event
  // went out before any port was stored.
  std::vector<std::optional<uint16_t>> port_at_emit;
  // The port is read and recorded under the lock, and the lock is let go before delegating, so the
  // base emit runs without this shell's mutex held.
  norvu_lib::Status emit_all(std::string_view event, const norvu_lib::Json& payload) override {
    {
      std::lock_guard l(mu);
      port_at_emit.push_back(state->sidecar_port.get());
    }
    return FakeShell::emit_all(event, payload);
  }
};

// A fake clock for the real monitor loop: a sleep advances it at once, but a sleep that would
// carry it past `hold_at` waits there until the test lets go, so the test reads what happened at
// that moment while nothing runs on behind its back.
class HoldingClock : public norvu_test::FakeClock {
 public:
  // hold_at is in fake milliseconds: the clock may reach it exactly, but a sleep that would carry
  // it past stays parked.
  explicit HoldingClock(Ms hold_at) : hold_at_(hold_at) {}
  // Example with hold_at 20000: at 18000 a 2000 ms sleep passes (20000 <= 20000) and the clock
  // reads 20000; the next 2000 ms sleep would make 22000, so it waits until release. elapsed_ms is
  // advanced after the lock is dropped, each sleeper adding its own step.
  void sleep(Ms d) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return released_ || elapsed_ms.load() + d.count() <= hold_at_.count(); });
    // Read under the lock so the choice between a plain wake and a free-running one matches the
    // predicate that just let the thread through.
    const bool free_running = released_;
    l.unlock();
    if (free_running) std::this_thread::sleep_for(Ms(1));  // no busy loop until the threads end
    elapsed_ms += d.count();
  }
  // Sets the flag for good and wakes every parked sleeper; from then on every sleep passes at
  // once, with only the short real pause below.
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Ms hold_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never cleared, so one release frees every later sleep as well.
  bool released_ = false;
};

// Records each navigation with the fake time it happened at.
class TimedShell : public norvu_test::FakeShell {
 public:
  // Must be set before the first navigation, as navigate reads it without a check.
  norvu_test::FakeClock* clock = nullptr;
  // Entries read "<fake ms> <label> <url>", for example "16000 main " followed by the splash URL.
  std::vector<std::string> timed;
  // Records the time first, then delegates so the base list of navigations still fills as in any
  // fake shell.
  norvu_lib::Status navigate(std::string_view label, const std::string& url) override {
    {
      std::lock_guard l(mu);
      timed.push_back(std::to_string(clock->elapsed_ms.load()) + " " + std::string(label) + " " +
                      url);
    }
    return FakeShell::navigate(label, url);
  }
};

}  // namespace

// The ready path in order: the scripted start on port 18601 stores the port, the one
// "sidecar-ready" event carries that number, main is sent there by a location.replace script, the
// monitor is launched once and the state ends at Watched.
TEST(SidecarStart, ReadyStoresThePortBeforeTheEventThenRedirectsMainAndStartsTheMonitor) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18601);
  PortAtEmitShell shell;
  norvu_test::AppOver over(shell);
  auto& app = over.app;
  auto& state = over.state;
  // Wired before the start so emit_all can read the stored port at the moment of the event.
  shell.state = &state;
  shell.add_window("main");
  LogCapture log;

  // The start runs on its own thread; wait_start_idle returns false if it has not ended within the
  // bound, which the ASSERT turns into a failure instead of a hang.
  sup.spawn_engine_start(app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));

  auto ready = shell.events_named("sidecar-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload, norvu_lib::Json(18601));
  ASSERT_EQ(shell.port_at_emit.size(), 1u);
  // The port is already set when the single event goes out, so a page handling the event can ask
  // for the port and get it.
  EXPECT_EQ(shell.port_at_emit[0], std::optional<uint16_t>(18601));
  EXPECT_EQ(shell.windows["main"].scripts,
            std::vector<std::string>{"window.location.replace('http://localhost:18601')"});
  EXPECT_TRUE(log.find("WebView redirected to http://localhost:18601"));
  EXPECT_EQ(sup.monitor_launches.load(), 1);
  EXPECT_EQ(sup.state(), State::Watched);
  EXPECT_EQ(sup.starts, std::vector<std::string>{"/ws"});
  // false here against true in the failed-start test, whose app is built with the "--autostart"
  // argument: each start records whether its launch carried that argument.
  EXPECT_EQ(sup.autostart_starts, std::vector<bool>{false});
}

// start_error makes the scripted start fail with exactly that text; the pages get it as the bare
// payload and the log gets it behind "Sidecar failed: ".
TEST(SidecarStart, AFailedStartTellsThePagesTheBareErrorAndStartsNoMonitor) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  sup.start_error = "core.bin not found at /opt/norvu/resources/core.bin";
  FakeApp f({"/opt/norvu/norvu", "--autostart"});
  f.shell.add_window("main");
  LogCapture log;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  auto failed = f.shell.events_named("sidecar-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, norvu_lib::Json(*sup.start_error));
  EXPECT_TRUE(f.shell.events_named("sidecar-ready").empty());
  EXPECT_TRUE(log.find("Sidecar failed: core.bin not found at /opt/norvu/resources/core.bin"));
  EXPECT_EQ(sup.state(), State::Watched) << "a later monitor pass may still restart it";
  EXPECT_EQ(sup.monitor_launches.load(), 0);
  // No port is stored on failure and no script reaches main, so the window stays where it was.
  EXPECT_FALSE(f.state.sidecar_port.get().has_value());
  EXPECT_TRUE(scripts_of(f, "main").empty());
  EXPECT_EQ(sup.autostart_starts, std::vector<bool>{true}) << "an autostart launch's start";
}

// hold_starts parks the first start inside the supervisor; wait_for_starts(1) makes sure it is in
// flight before the two later requests, which must then join it instead of running their own.
TEST(SidecarStart, AStartRequestDuringAStartJoinsIt) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  sup.hold_starts = true;
  FakeApp f;
  sup.spawn_engine_start(f.app, "/first");
  ASSERT_TRUE(sup.wait_for_starts(1));
  sup.spawn_engine_start(f.app, "/second");
  sup.spawn_engine_start(f.app, "/third");
  EXPECT_EQ(sup.state(), State::Starting);
  sup.release_starts();
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  // Joining requests bring nothing of their own: only "/first" reaches a start, and the three
  // requests yield a single ready event.
  EXPECT_EQ(sup.starts, std::vector<std::string>{"/first"});
  EXPECT_EQ(f.shell.events_named("sidecar-ready").size(), 1u);

  sup.spawn_engine_start(f.app, "/later");  // once the start is over, a new one runs
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  // The second start runs anew, yet monitor_launches stays at 1: a later start does not launch a
  // second monitor.
  EXPECT_EQ(sup.start_count(), 2u);
  EXPECT_EQ(sup.monitor_launches.load(), 1) << "one monitor per process";
}

// After stop_engine the held start is given up, but it still has to end before anything new runs.
TEST(SidecarStart, AStopGivesUpTheStartUnderWayAndALaterRequestFollowsIt) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  sup.hold_starts = true;
  FakeApp f;
  f.shell.add_window("main");
  sup.spawn_engine_start(f.app, "/first");
  ASSERT_TRUE(sup.wait_for_starts(1));
  sup.stop_engine();
  EXPECT_EQ(sup.state(), State::Stopped);
  // "/second" waits behind the given-up start and "/third" joins it, so the recorded starts end up
  // as "/first" then "/second".
  sup.spawn_engine_start(f.app, "/second");
  sup.spawn_engine_start(f.app, "/third");
  EXPECT_EQ(sup.state(), State::Starting) << "every request ends the stopped state at once";
  sup.release_starts();
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.starts, (std::vector<std::string>{"/first", "/second"}))
      << "the given-up start ends, then the first request made after the stop runs";
  EXPECT_EQ(f.shell.events_named("sidecar-ready").size(), 1u) << "the given-up start sends none";
  // Only the start that ran after the stop redirected main, and once.
  EXPECT_EQ(scripts_of(f, "main").size(), 1u);
  EXPECT_EQ(sup.monitor_launches.load(), 1);
  EXPECT_EQ(sup.state(), State::Watched);
}

// Each readiness round asks info first and, when info answers, "/" as well; a 302 on "/" does not
// count as ready, so the wait runs to its limit.
TEST(SidecarStart, ReadinessWaitsForInfoThenRootAndGivesUpAfterTheLimit) {
  // Info answers, "/" redirects for ever.
  FakeClock clock;
  // Default timings with only the readiness limit cut to 2 s.
  sc::Timings two_seconds = sc::Timings{};
  two_seconds.ready_limit = std::chrono::seconds(2);
  ScriptedSupervisor sup(clock, 18605, two_seconds);
  sup.net.set_answer([](uint16_t, const std::string& path) {
    return std::optional<std::string>(path == "/" ? "HTTP/1.1 302 Found\r\nLocation: /ui\r\n\r\n"
                                                  : "HTTP/1.1 200 OK\r\n\r\n");
  });
  FakeApp f;
  f.shell.add_window("main");
  LogCapture log;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(clock.elapsed_ms.load(), 2000) << "fake clock: ten 200 ms sleeps";
  EXPECT_FALSE(log.find("Engine answered")) << "it never did";
  EXPECT_TRUE(log.find("Engine did not answer within 2s — redirecting to it all the same"));
  EXPECT_EQ(scripts_of(f, "main").size(), 1u) << "redirected after the limit all the same";
  auto requests = sup.net.calls("request");
  // Ten rounds, each an info request followed by a "/" request, give 20 requests, alternating info
  // then "/".
  ASSERT_EQ(requests.size(), 20u);
  for (std::size_t i = 0; i < requests.size(); i += 2) {
    EXPECT_EQ(requests[i].path, "/api/v2/system/info");
    EXPECT_EQ(requests[i + 1].path, "/");
  }

  // Info refusing: "/" is never asked.
  FakeClock clock2;
  sc::Timings one_second = sc::Timings{};
  one_second.ready_limit = std::chrono::seconds(1);
  ScriptedSupervisor sup2(clock2, 18606, one_second);
  // With info refused the round stops there, so "/" is never requested; sup2 reuses the same app
  // f.
  sup2.set_probe([](std::string_view) { return false; });
  sup2.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup2.wait_start_idle(Ms(10000)));
  auto asked = sup2.net.calls("request");
  ASSERT_FALSE(asked.empty());
  for (const auto& c : asked) EXPECT_EQ(c.path, "/api/v2/system/info");
}

// Each failed probe lengthens a run of failures; the eighth in a row triggers the restart, which
// first shows the splash page in main and then starts the engine again from the stored workspace
// path.
TEST(SidecarMonitor, EightFailuresInARowRestartOnceThroughTheSplashPage) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  sup.set_probe([](std::string_view) { return false; });
  FakeApp f;
  f.shell.add_window("main");
  // The restart needs this path; without it the monitor only logs, as the no-workspace test shows.
  f.state.workspace_path.set("/ws");
  LogCapture log;
  // One MonitorMemory is reused for every pass: it carries the failure run and the window's shown
  // state from one pass to the next.
  sc::Supervisor::MonitorMemory m;
  // As the monitor's loop runs them: each pass after a sleep of one period.
  auto pass = [&] {
    clock.sleep(Ms(2000));
    sup.monitor_pass(f.app, m);
  };
  for (int i = 0; i < 7; ++i) pass();
  EXPECT_EQ(sup.start_count(), 0u);
  EXPECT_TRUE(navigations_of(f).empty());
  // The eighth failure: 8 passes of 2000 ms fake sleep make the 16 s in the log line.
  pass();
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 1u);
  EXPECT_EQ(navigations_of(f), std::vector<std::string>{"main " + kSplash});
  // Port 18555 is the ScriptedSupervisor's own default, since no port was passed to it.
  EXPECT_EQ(
      log.count("[ENGINE-MONITOR] engine on port 18555 not answering for 16s — restarting it"), 1u);
  EXPECT_EQ(sup.state(), State::Watched) << "the new start's end";

  // A success in between resets the count: seven more failures do nothing.
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  // The single success in the middle zeroes the run, so seven failures on either side never reach
  // eight in a row; the one pass after them does, giving the second start.
  sup.set_probe([](std::string_view) { return true; });
  sup.monitor_pass(f.app, m);
  sup.set_probe([](std::string_view) { return false; });
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 1u);
  sup.monitor_pass(f.app, m);
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 2u);
}

// Here the supervisor's own loop drives the passes, sleeping one period before each probe on the
// holding clock, while the test only watches what it does.
TEST(SidecarMonitor, TheProgramsLoopRestartsAnEngineThatNeverAnswersAtSixteenSeconds) {
  // The program's own supervisor: port and timings as production runs them.
  EXPECT_EQ(sc::SupervisorConfig{}.port, 8555);
  // Held a little later than the restart is due, so a late restart shows its own time.
  HoldingClock clock(Ms(20000));
  // Read by every probe; it stays false, so each probe fails, until LetGo sets it during teardown.
  std::atomic<bool> engine_up{false};
  TimedShell shell;
  shell.clock = &clock;
  shell.add_window("main");
  norvu_test::AppOver over(shell);
  over.state.workspace_path.set("/ws");
  auto& app = over.app;
  LogCapture log;
  // Declared last, so its threads end before what they use goes away.
  ScriptedSupervisor sup(clock, 18603, sc::Timings{});
  // Makes spawn_engine_monitor run the supervisor's real loop rather than leave the passes to the
  // test.
  sup.real_monitor_loop = true;
  sup.set_probe([&](std::string_view) { return engine_up.load(); });
  // Whatever the outcome, the held threads go on (the new engine answering) before the
  // supervisor waits for them.
  struct LetGo {
    HoldingClock& clock;
    std::atomic<bool>& engine_up;
    // Sets engine_up before releasing, so the threads woken by release meet an answering engine
    // and stop failing; the clock then runs freely until they end.
    ~LetGo() {
      engine_up = true;
      clock.release();
    }
  } let_go{clock, engine_up};

  sup.spawn_engine_monitor(app, 18603);
  // Returns once the restart's start has begun; the message marks the case where none came.
  ASSERT_TRUE(sup.wait_for_starts(1)) << "no restart";
  {
    // timed is written on the monitor thread, so it is read under the shell's lock.
    std::lock_guard l(shell.mu);
    EXPECT_EQ(shell.timed, std::vector<std::string>{"16000 main " + kSplash})
        << "eight probes 2 s apart, the first one 2 s after the monitor started";
  }
  EXPECT_EQ(sup.start_count(), 1u);
  // Exactly one restart: the clock holds at 20000, and a second run of eight failures after the
  // restart at 16000 would need until 32000.
  EXPECT_EQ(log.count("not answering for 16s — restarting it"), 1u);
}

TEST(SidecarMonitor, TheOutageLineSaysTheTimeThatReallyPassedSinceTheLastAnswer) {
  // Each row sets how long a failing probe takes, so the logged outage can be checked against the
  // real time since the last answer rather than a count of probes.
  const struct {
    const char* what;
    long long probe_ms;  // how long each failed probe takes
    const char* first;   // the line of the first restart
  } rows[] = {
      {"a dead engine refuses at once", 0, "not answering for 16s — restarting it"},
      {"a frozen engine: each probe waits out its 3 s read time-out", 3000,
       "not answering for 40s — restarting it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeClock clock;
    ScriptedSupervisor sup(clock, 18640, sc::Timings{});
    std::atomic<bool> up{true};
    // With 0 ms the engine answers 503 at once; with 3000 ms the fake clock is moved on by 3 s and
    // no answer comes, as with a read time-out.
    sup.net.set_answer([&](uint16_t, const std::string&) -> std::optional<std::string> {
      if (up) return "HTTP/1.1 200 OK\r\n\r\n";
      clock.advance(Ms(row.probe_ms));
      if (row.probe_ms > 0) return std::nullopt;
      return "HTTP/1.1 503 Service Unavailable\r\n\r\n";
    });
    FakeApp f;  // no workspace known: the restart cannot start anything
    LogCapture log;
    sc::Supervisor::MonitorMemory m;
    auto pass = [&] {
      clock.sleep(Ms(2000));
      sup.monitor_pass(f.app, m);
    };
    // The last answer lands at fake 2000 ms, after the first sleep.
    pass();  // the last answer
    up = false;
    for (int i = 0; i < 7; ++i) pass();
    EXPECT_EQ(log.count("restarting it"), 0u) << "the rule stays: eight failures in a row";
    // The eighth failure: with 0 ms probes 8 x 2 s = 16 s; with 3000 ms probes each pass is 2 s of
    // sleep plus 3 s of probe, 8 x 5 s = 40 s.
    pass();
    EXPECT_EQ(log.count(row.first), 1u);
    // No restart came of it: eight more failures later the engine has been silent twice as long.
    for (int i = 0; i < 8; ++i) pass();
    // With no restart the last-answer time stays put, so after eight more passes the span doubles:
    // 2 x (16 + 8 x 3000 / 1000) = 80 s for the frozen engine, 2 x 16 = 32 s for the dead one.
    const std::string twice =
        fmt::format("not answering for {}s — restarting it", 2 * (16 + 8 * row.probe_ms / 1000));
    EXPECT_EQ(log.count(twice), 1u) << twice;
    // Each of the two runs of eight ends in a restart attempt that finds no workspace path.
    EXPECT_EQ(log.count("no workspace path — cannot restart"), 2u);
  }
}

// Default timings give a 60 s readiness limit; with info never answering the fake clock ends at
// exactly 60000 ms and main is redirected anyway.
TEST(SidecarStart, TheProgramsReadinessWaitGivesUpAfterSixtySeconds) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18604, sc::Timings{});
  sup.set_probe([](std::string_view) { return false; });
  FakeApp f;
  f.shell.add_window("main");
  LogCapture log;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(clock.elapsed_ms.load(), 60000);
  EXPECT_TRUE(log.find("Engine did not answer within 60s — redirecting to it all the same"));
  EXPECT_EQ(scripts_of(f, "main").size(), 1u) << "redirected after the limit all the same";
}

// After stop_engine the passes neither count toward a restart nor probe at all.
TEST(SidecarMonitor, StoppingOrRestartingKeepsItQuiet) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  sup.set_probe([](std::string_view) { return false; });
  FakeApp f;
  f.state.workspace_path.set("/ws");
  sc::Supervisor::MonitorMemory m;
  sup.stop_engine();
  // Cleared so that only the monitor's own traffic after the stop is counted.
  sup.net.clear();
  for (int i = 0; i < 40; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(sup.start_count(), 0u) << "no restart after a stop";
  EXPECT_TRUE(sup.net.calls().empty()) << "a stopped engine is not probed";

  // A restart under way: the monitor waits for it, however long it takes.
  sup.spawn_engine_start(f.app, "/ws");
  // The new start ends the stopped state, so the monitor probes and counts failures again.
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  // Set only after the first start has ended, so the one parked is the restart that the next eight
  // failures trigger.
  sup.hold_starts = true;
  for (int i = 0; i < 8; ++i) sup.monitor_pass(f.app, m);
  ASSERT_TRUE(sup.wait_for_starts(2));
  // Restarting is the state while a monitor-triggered start runs; forty more failing passes during
  // it add no start.
  EXPECT_EQ(sup.state(), State::Restarting);
  for (int i = 0; i < 40; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(sup.start_count(), 2u);
  sup.release_starts();
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.state(), State::Watched);
  // Quiet passes hold the count at zero: after the restart it takes eight fresh failures.
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(sup.start_count(), 2u);
  // The eighth fresh failure after the restart brings start number three.
  sup.monitor_pass(f.app, m);
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 3u);
}

// A restart with no workspace path only logs and leaves the state at Watched; the failure run
// starts over, so the next log line needs eight more failures, the sixteenth in all.
TEST(SidecarMonitor, NoWorkspaceLogsAndRetriesAfterEightMore) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  sup.set_probe([](std::string_view) { return false; });
  FakeApp f;
  LogCapture log;
  sc::Supervisor::MonitorMemory m;
  for (int i = 0; i < 8; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(log.count("[ENGINE-MONITOR] no workspace path — cannot restart"), 1u);
  EXPECT_EQ(sup.state(), State::Watched);
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(log.count("[ENGINE-MONITOR] no workspace path — cannot restart"), 1u);
  sup.monitor_pass(f.app, m);
  EXPECT_EQ(log.count("[ENGINE-MONITOR] no workspace path — cannot restart"), 2u);
  EXPECT_EQ(sup.start_count(), 0u);
}

// now is in fake Unix seconds. Per the cases, a reload needs a window shown now (visible, not
// minimized) and shown last pass, a non-zero stamp and one at least 11 s older than now: 10 s old
// is left alone, 11 s old reloads and the stamp becomes now.
TEST(SidecarMonitor, HeartbeatReloadOnlyForAShownWindowWithAnOldStamp) {
  const uint64_t now = 1'800'000'000;
  const struct {
    const char* name;
    bool visible, minimized, was_shown;
    uint64_t stamp;
    bool reload;
    uint64_t stamp_after;
    bool stranger_on_port = false;  // another program listens on the engine port too
  } cases[] = {
      {"shown, 10 s old", true, false, true, now - 10, false, now - 10},
      {"shown, 11 s old", true, false, true, now - 11, true, now},
      {"shown, stamp 0", true, false, true, 0, false, 0},
      {"hidden, very old", false, false, true, now - 1000, false, now - 1000},
      {"minimized, very old", true, true, true, now - 1000, false, now - 1000},
      {"shown again: grace renews the stamp", true, false, false, now - 1000, false, now},
      {"shown again with stamp 0 stays off", true, false, false, 0, false, 0},
      {"stamp in the future", true, false, true, now + 50, false, now + 50},
      {"shown, 11 s old, a stranger on the port", true, false, true, now - 11, false, now, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    // The fake clock's Unix time starts at now, so the stamps in the table are measured against
    // it.
    clock.unix_base = now;
    ScriptedSupervisor sup(clock, 18602);
    FakeApp f;
    f.shell.add_window("main", c.visible);
    f.shell.windows["main"].minimized = c.minimized;
    // ui_heartbeat_stamp lives in the app's flags; the pass reads it and may rewrite it.
    f.app.flags().ui_heartbeat_stamp = c.stamp;
    // A socket on [::1] owned by uid 65534 with pid 900, which no start made.
    if (c.stranger_on_port) sup.proc.sockets = {{"[::1]:18602", 65534, 77, {900}}};
    sc::Supervisor::MonitorMemory m;
    // Seeds last pass's visibility: false turns a shown window into one shown again, whose
    // non-zero stamp is renewed to now instead of reloaded.
    m.was_shown = c.was_shown;
    sup.monitor_pass(f.app, m);
    auto navs = navigations_of(f);
    if (c.stranger_on_port) {
      // Never reloaded to the stranger: the window goes back to the splash page instead.
      EXPECT_EQ(navs, std::vector<std::string>{"main " + kSplash}) << c.name;
      // Cleared so the checks below see no reload to the engine's address, while the stamp check
      // still expects now, as in the plain reload case.
      navs.clear();
    }
    EXPECT_EQ(navs.size(), c.reload ? 1u : 0u) << c.name;
    if (c.reload && !navs.empty()) {
      EXPECT_EQ(navs[0], "main http://localhost:18602") << c.name;
    }
    EXPECT_EQ(f.app.flags().ui_heartbeat_stamp.load(), c.stamp_after) << c.name;
    // Every pass rewrites was_shown from the window's current state, whatever else it did.
    EXPECT_EQ(m.was_shown, c.visible && !c.minimized) << c.name;
  }
}

// The grace on showing again rewrites the stamp to the fake now, so the 11 s rule counts from that
// pass rather than from the stamp 500 s back.
TEST(SidecarMonitor, AfterShowingAgainAReloadNeedsElevenSilentSeconds) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  FakeApp f;
  f.shell.add_window("main", false);
  f.app.flags().ui_heartbeat_stamp = clock.unix_base - 500;
  sc::Supervisor::MonitorMemory m;
  sup.monitor_pass(f.app, m);  // hidden: never reloads
  {
    std::lock_guard l(f.shell.mu);
    f.shell.windows["main"].visible = true;
  }
  sup.monitor_pass(f.app, m);  // shown again: grace
  // 10 s after the grace: one second short of the rule, so no reload; the next second reaches 11 s
  // and reloads.
  clock.advance(Ms(10000));
  sup.monitor_pass(f.app, m);
  EXPECT_TRUE(navigations_of(f).empty());
  clock.advance(Ms(1000));
  sup.monitor_pass(f.app, m);
  EXPECT_EQ(navigations_of(f).size(), 1u);
}

// before_1970 makes the fake clock give a time before the epoch; with it the test expects no
// navigation even for a shown window with an old stamp.
TEST(SidecarMonitor, AClockBefore1970SkipsTheCheck) {
  FakeClock clock;
  clock.before_1970 = true;
  ScriptedSupervisor sup(clock);
  FakeApp f;
  f.shell.add_window("main", true);
  f.app.flags().ui_heartbeat_stamp = 100;
  sc::Supervisor::MonitorMemory m;
  sup.monitor_pass(f.app, m);
  EXPECT_TRUE(navigations_of(f).empty());
}

// engine_port reads only AppState: an error reading "Sidecar not started" while sidecar_port is
// empty, and the stored port once set.
TEST(SidecarPort, EnginePortIsAnErrorUntilAStartStoredIt) {
  norvu_lib::AppState state;
  auto before = sc::engine_port(state);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "Sidecar not started");
  state.sidecar_port.set(8555);
  EXPECT_EQ(sc::engine_port(state).value_or(0), 8555);
}

// The port never reads free, so the start's clean-up asks the old engine to shut down, waits and
// gives up; the start then goes on and fails on its own file checks, here the Java executable
// under the missing resources folder.
TEST(SidecarPortWait, TheStartGivesUpWaitingForThePortAfterMoreThanFiveSeconds) {
  FakeClock clock;
  SupervisorFakes fakes;
  fakes.net.set_free([](uint16_t) { return false; });
  sc::SupervisorConfig config = ScriptedSupervisor::config(18610, sc::Timings{});
  // Replaces the resources lookup so the path in the error is known in advance.
  config.resources = []() -> norvu_lib::Result<std::filesystem::path> {
    return std::filesystem::path("/nonexistent/resources");
  };
  sc::Supervisor sup(fakes.services(clock), config);
  LogCapture log;
  auto started = sup.start_engine("/ws", false);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "Java executable not found at /nonexistent/resources/jre-minimal/bin/java");
  std::vector<std::string> expected{
      "norvu_lib::sidecar Port 18610 occupied — cleaning up orphan sidecar",
      "norvu_lib::sidecar Requesting graceful shutdown via /api/v2/system/shutdown",
      "norvu_lib::sidecar Shutdown request sent, waiting for process exit",
      "norvu_lib::sidecar Port 18610 still occupied — the elevated helper will stop the previous "
      "engine"};
  EXPECT_EQ(log.lines(), expected);
  // The start stops waiting strictly above its 5 s limit, at 5100 ms, while the helper's wait
  // below ends at exactly 5000 ms.
  EXPECT_EQ(clock.elapsed_ms.load(), 5100) << "gives up only once more than 5 s have passed";
}

TEST(SidecarPortWait, TheHelpersWaitEndsAtFiveSecondsWithoutAWord) {
  FakeClock clock;
  SupervisorFakes fakes;
  fakes.net.set_free([](uint16_t) { return false; });
  sc::Supervisor sup(fakes.services(clock), ScriptedSupervisor::config(18611, sc::Timings{}));
  LogCapture log;
  // helper_free_port waits on the same occupied port, stops at 5000 ms and logs only its one line.
  sup.helper_free_port();
  EXPECT_EQ(clock.elapsed_ms.load(), 5000);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"norvu_lib::sidecar [SIDECAR] helper: port 18611 "
                                                  "already in use — stopping the previous engine"});
  fakes.net.set_free([](uint16_t) { return true; });
  // This capture sees only what the second call logs; with the port free that is nothing.
  LogCapture quiet;
  sup.helper_free_port();
  EXPECT_TRUE(quiet.lines().empty()) << "a free port needs nothing";
}

namespace {

using norvu_test::FakeNet;

// Starts that run for real over the supervisor's fakes: a resources folder with the two files a
// start looks for, and a home for the engine's data.
struct RealStarts {
  // dir is declared before res, and members are initialized in declaration order, so dir.path() is
  // ready when res is built from it.
  norvu_test::ScratchDir dir{"norvu-engine-files"};
  std::filesystem::path res = dir.path() / "resources";
  explicit RealStarts(ScriptedSupervisor& fakes) {
    // With scripted starts off, start_engine runs the supervisor's own start over the fake
    // services instead of returning a scripted result.
    fakes.scripted_starts = false;
    std::filesystem::create_directories(res / "jre-minimal" / "bin");
    // Empty files: these tests need only that the java executable and core.bin exist.
    std::ofstream(res / "jre-minimal" / "bin" / "java") << "";
    std::ofstream(res / "core.bin") << "";
    std::filesystem::create_directories(dir.path() / "home");
    // The home folder for the engine's data; the no-home test resets it to get "Cannot find home
    // directory".
    fakes.paths.profile = dir.path() / "home";
    fakes.paths.exe = dir.path() / "norvu";
  }
};

}  // namespace

TEST(SidecarExchanges, EachExchangeWaitsExactlyItsOwnTimeOuts) {
  FakeClock clock;
  SupervisorFakes fakes;
  // Each Call lists the kind, the port, the step's own time-out, on connects the limit for the
  // whole exchange, and the path for requests.
  sc::Supervisor sup(fakes.services(clock), ScriptedSupervisor::config(18620, sc::Timings{}));
  using Call = FakeNet::Call;

  // The probe: connect within 300 ms, read the status within 3 s, never more than 3.8 s in all.
  EXPECT_TRUE(sc::probe_engine_http(fakes.net, 18620, "/api/v2/system/info"));
  EXPECT_EQ(fakes.net.calls(), (std::vector<Call>{
                                   {"connect", 18620, Ms(300), Ms(3800), ""},
                                   {"request", 18620, Ms(0), std::nullopt, "/api/v2/system/info"},
                                   {"read", 18620, Ms(3000), std::nullopt, ""},
                               }));

  // The running count: connect within 500 ms, read to the end 2 s a read, 3 s in all.
  fakes.net.clear();
  // A body of "4" after the header is read as a running count of 4.
  fakes.net.set_answer([](uint16_t, const std::string&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n4");
  });
  auto jobs = sup.running_jobs_count();
  EXPECT_EQ(jobs.kind, sc::JobsCount::Kind::Count);
  EXPECT_EQ(jobs.count, 4u);
  EXPECT_EQ(fakes.net.calls(),
            (std::vector<Call>{
                {"connect", 18620, Ms(500), Ms(3000), ""},
                {"request", 18620, Ms(0), std::nullopt, "/api/v2/system/jobs/running-count"},
                {"read_to_end", 18620, Ms(2000), std::nullopt, ""},
            }));

  // The shutdown request: a first connection tells whether anyone listens, the second carries the
  // request and waits 1 s for its answer, 2 s in all.
  fakes.net.clear();
  // The first connect only tells whether anyone listens; since it succeeds, a second connection
  // carries the request.
  sup.request_engine_shutdown();
  EXPECT_EQ(fakes.net.calls(),
            (std::vector<Call>{
                {"connect", 18620, Ms(500), std::nullopt, ""},
                {"connect", 18620, Ms(500), Ms(2000), ""},
                {"request", 18620, Ms(0), std::nullopt, "/api/v2/system/shutdown"},
                {"read", 18620, Ms(1000), std::nullopt, ""},
            }));
}

// Unreachable when the connection is refused, Unreadable when it was taken but no usable count
// came back, Count with the parsed value otherwise; the count is 0 unless the kind is Count.
TEST(SidecarExchanges, RunningCountTellsUnreachableFromUnreadable) {
  using K = sc::JobsCount::Kind;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const struct {
    const char* name;
    bool accepts;
    std::optional<std::string> answer;
    K kind;
    uint32_t count;
    bool held_open = false;  // the engine keeps the connection open after its answer
  } cases[] = {
      {"refused", false, std::nullopt, K::Unreachable, 0},
      {"taken and never answered", true, std::nullopt, K::Unreadable, 0},
      {"a count", true, head + " 7 \r\n", K::Count, 7},
      {"not a count", true, head + "-1", K::Unreadable, 0},
      {"no body", true, head, K::Unreadable, 0},
      {"too large", true, head + std::string(70000, '1'), K::Unreadable, 0},
      {"complete body, connection held open", true, head + "5", K::Count, 5, true},
      {"no body, connection held open", true, head, K::Unreadable, 0, true},
  };
  // Fresh fakes and a fresh supervisor per case, so no recorded call or answer leaks between
  // cases.
  for (const auto& c : cases) {
    FakeClock clock;
    SupervisorFakes fakes;
    fakes.net.set_held_open(c.held_open);
    // The lambdas capture c by reference; c outlives them, since fakes and sup are destroyed at
    // the end of the same iteration.
    fakes.net.set_accepts([&](uint16_t) { return c.accepts; });
    fakes.net.set_answer([&](uint16_t, const std::string&) { return c.answer; });
    sc::Supervisor sup(fakes.services(clock), ScriptedSupervisor::config(18621, sc::Timings{}));
    auto got = sup.running_jobs_count();
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.count, c.count) << c.name;
  }
}

// Two holders keep the port: a left-over engine found by the process search (700) and an unknown
// listener (800); on_kill counts kills, and the fake port reads free from the second kill on.
TEST(SidecarStart, APlainChildStartsInASessionOfItsOwnOnceThePortIsCleanedUp) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18622);
  RealStarts files(sup);
  // A left-over engine and an unknown listener hold the port until both are killed.
  sup.proc.found = {700};
  sup.proc.listeners = {800};
  std::atomic<int> killed{0};
  sup.proc.on_kill = [&](uint32_t) { ++killed; };
  sup.net.set_free([&](uint16_t) { return killed.load() >= 2; });
  LogCapture log;

  auto started = sup.start_engine("/ws", false);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, 18622);
  // One search over the processes, in exactly the form shown.
  EXPECT_EQ(sup.proc.searches(), std::vector<std::string>{"java,javaw|core.bin"});
  // The orphan engine is killed before the other listener.
  EXPECT_EQ(sup.proc.killed(), (std::vector<uint32_t>{700, 800}));
  EXPECT_TRUE(log.find("Killing orphan java sidecar PID=700"));
  EXPECT_TRUE(log.find("Killing zombie process PID=800 on port 18622"));
  // Kills do not move the fake clock, so the port reads free after 0 ms.
  EXPECT_TRUE(log.find("Port 18622 freed in 0ms"));

  auto specs = sup.spawn.specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].program, files.res / "jre-minimal" / "bin" / "java");
  EXPECT_TRUE(specs[0].new_session) << "the engine outlives us; the next start removes it";
  // The environment hands the engine its port and the path of the program itself.
  EXPECT_EQ(specs[0].env.at("NORVU_PORT"), "18622");
  EXPECT_EQ(specs[0].env.at("NORVU_EXE"), (files.dir.path() / "norvu").string());
  EXPECT_EQ(sup.route(), sc::Route::Plain);
  // 4000 is the pid the fake spawner gives the first child.
  EXPECT_EQ(sup.engine_pid(), std::optional<uint32_t>(4000));
  EXPECT_TRUE(sup.engine_launched());
  EXPECT_FALSE(sup.helper_downloading_resources());
}

// Without a home folder the start fails before anything is spawned.
TEST(SidecarStart, WithoutAHomeTheEngineHasNoDataFolderAndDoesNotStart) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18623);
  RealStarts files(sup);
  sup.paths.profile.reset();
  auto started = sup.start_engine("/ws", false);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Cannot find home directory");
  EXPECT_TRUE(sup.spawn.specs().empty()) << "never a shared folder such as /tmp instead";
  EXPECT_FALSE(sup.engine_launched());
}

// The answer hook notes the fake time the shutdown request came in; on_sleep, run on each fake
// sleep with the elapsed time, marks the child ended once 1200 ms have passed since then, so the
// stop's wait sees the exit at exactly 1200 ms.
TEST(SidecarStop, AnEngineThatLeavesOnRequestIsWaitedForAndNotKilled) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18624);
  RealStarts files(sup);
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  auto child = sup.spawn.child(0);
  ASSERT_TRUE(child);
  // The engine ends 1.2 s (fake) after the request.
  std::atomic<long long> asked_at{-1};
  sup.net.set_answer([&](uint16_t, const std::string& path) {
    if (path == "/api/v2/system/shutdown") asked_at = clock.elapsed_ms.load();
    return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n");
  });
  clock.on_sleep = [&](long long now) {
    if (asked_at >= 0 && now - asked_at >= 1200) {
      std::lock_guard l(child->mu);
      // The status set here is what the log line shows as "exit status: 0".
      child->ended = norvu_lib::platform::ExitStatus{false, 0};
    }
  };
  LogCapture log;
  sup.stop_engine();
  EXPECT_EQ(sup.state(), State::Stopped);
  EXPECT_TRUE(log.find("Sidecar exited gracefully in 1200ms (status: exit status: 0)"));
  EXPECT_EQ(log.count("force killing"), 0u);
  EXPECT_TRUE(sup.proc.killed().empty());
  EXPECT_EQ(child->kills, 0);
  EXPECT_FALSE(sup.engine_pid()) << "the child is forgotten";
}

// With the engine never ending, the stop waits its full 3 s and then kills the process tree by pid
// 4000 and the child handle once.
TEST(SidecarStop, AnEngineThatIgnoresTheRequestLosesItsTreeAtExactlyThreeSeconds) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18625);
  RealStarts files(sup);
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  auto child = sup.spawn.child(0);
  LogCapture log;
  const long long t0 = clock.elapsed_ms.load();
  sup.stop_engine();
  EXPECT_EQ(clock.elapsed_ms.load() - t0, 3000);
  EXPECT_EQ(log.count("Sidecar did not exit in 3s — force killing"), 1u);
  EXPECT_EQ(sup.proc.killed(), std::vector<uint32_t>{4000}) << "the whole tree";
  EXPECT_EQ(child->kills, 1) << "and the child itself, then reaped";

  // Nobody listening: no request, the same wait.
  FakeClock clock2;
  ScriptedSupervisor quiet(clock2, 18626);
  RealStarts files2(quiet);
  ASSERT_TRUE(quiet.start_engine("/ws", false).ok());
  // engine_up(false) makes the fake net refuse, so the stop skips the shutdown request but still
  // waits the same 3000 ms before killing.
  quiet.net.engine_up(false);
  LogCapture log2;
  quiet.stop_engine();
  EXPECT_TRUE(log2.find("Sidecar not reachable — skipping graceful shutdown"));
  EXPECT_EQ(clock2.elapsed_ms.load(), 3000);
}

// Info fails twice and answers on the third try; with 200 ms between rounds that is 400 ms, the
// figure in the log.
TEST(SidecarLogs, AnEngineThatAnswersIsLoggedWithItsTimeAndFailedNavigationsAreLogged) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18630);
  // Info answers from the third try on.
  std::atomic<int> tries{0};
  sup.set_probe(
      [&](std::string_view path) { return path != "/api/v2/system/info" || ++tries > 2; });
  // Pages cannot be loaded or run scripts; the window itself answers.
  struct NoPageShell : norvu_test::FakeShell {
    // Navigation and scripts fail in this shell, so every redirect, splash page and reload the
    // supervisor tries fails and must be logged.
    norvu_lib::Status navigate(std::string_view, const std::string&) override {
      return norvu_lib::make_error("window operation failed");
    }
    norvu_lib::Status eval(std::string_view, const std::string&) override {
      return norvu_lib::make_error("window operation failed");
    }
  } shell;
  shell.add_window("main");
  norvu_test::AppOver over(shell);
  over.state.workspace_path.set("/ws");
  auto& app = over.app;
  LogCapture log;
  sup.spawn_engine_start(app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_TRUE(log.find("Engine answered after 400ms"));
  EXPECT_TRUE(
      log.find("WebView not redirected to http://localhost:18630: window operation failed"));
  EXPECT_FALSE(log.find("WebView redirected"));

  // The restart's splash page and the heartbeat's reload fail the same way: each says so.
  sc::Supervisor::MonitorMemory m;
  sup.set_probe([](std::string_view) { return false; });
  // Eight failures bring a restart whose splash navigation fails and is logged.
  for (int i = 0; i < 8; ++i) sup.monitor_pass(app, m);
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_TRUE(log.find("[ENGINE-MONITOR] the splash page was not shown: window operation failed"));
  sup.set_probe([](std::string_view) { return true; });
  // A stamp 100 s older than the fake now, far past the 11 s rule; main has been shown through the
  // earlier passes, so this pass tries a reload.
  app.flags().ui_heartbeat_stamp = clock.unix_seconds().value_or(0) - 100;
  sup.monitor_pass(app, m);
  EXPECT_TRUE(log.find("[ENGINE-MONITOR] the window was not reloaded: window operation failed"));
}

// Logged durations come from Timings: 6 failures x 500 ms = 3 s in the restart line, and
// stop_grace of 2 s in the force-kill line.
TEST(SidecarLogs, TheDurationsInTheLinesAreTheOnesTheTimingsGive) {
  sc::Timings quick = sc::Timings{};
  quick.probe_period = Ms(500);
  quick.restart_after_failures = 6;
  quick.stop_grace = std::chrono::seconds(2);
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18631, quick);
  sup.set_probe([](std::string_view) { return false; });
  FakeApp f;
  LogCapture log;
  sc::Supervisor::MonitorMemory m;
  for (int i = 0; i < 6; ++i) {
    clock.sleep(quick.probe_period);
    // The FakeApp knows no workspace path, so the restart logs its line but starts nothing.
    sup.monitor_pass(f.app, m);
  }
  EXPECT_TRUE(log.find("engine on port 18631 not answering for 3s — restarting it"));

  // Scripted starts are turned off only now, after the monitor part, for the real start and stop.
  RealStarts files(sup);
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  sup.stop_engine();
  EXPECT_TRUE(log.find("Sidecar did not exit in 2s — force killing"));
}

namespace {

// A point a thread stops at until the test lets it go: the test knows it is there, and nothing
// moves on behind its back.
class Gate {
 public:
  // Records arrival, wakes any wait_entered, then blocks until open; after open, every pass, early
  // or late, goes straight through.
  void pass() {
    std::unique_lock l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  // Waits at most 10 real seconds; false means no thread reached the gate.
  bool wait_entered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return entered_; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Neither flag is ever reset, so one Gate serves one hold.
  bool entered_ = false;
  bool open_ = false;
};

// Routes whose scheduled task holds the start at the gate, then answers as told.
class GatedRoutes : public sc::ElevationRoutes {
 public:
  Gate gate;
  // NotAvailable by default, which in the stop test leads on to the plain child.
  sc::RouteAnswer::Kind task_answer = sc::RouteAnswer::Kind::NotAvailable;
  // Holds the start inside route selection at the gate, then returns an answer of the chosen kind
  // only.
  sc::RouteAnswer via_task(const std::string&, bool, const std::string&) override {
    gate.pass();
    sc::RouteAnswer a;
    a.kind = task_answer;
    return a;
  }
  // The prompt route returns a default-built answer.
  sc::RouteAnswer via_prompt(const std::string&, bool, const std::string&) override { return {}; }
};

// A shell whose splash-page navigation can be held at a gate.
class GatedShell : public norvu_test::FakeShell {
 public:
  Gate* splash_gate = nullptr;
  norvu_lib::Status navigate(std::string_view label, const std::string& url) override {
    // Only the splash URL is held; navigations anywhere else pass.
    if (splash_gate && url == kSplash) splash_gate->pass();
    return FakeShell::navigate(label, url);
  }
};

// A shell whose messages stay open until the test closes them.
class OpenMessagesShell : public norvu_test::FakeShell {
 public:
  std::vector<std::function<void()>> open_messages;
  // Stores the dialog and keeps the closing callback instead of calling it, so the message counts
  // as open until close_all.
  void message(const norvu_lib::platform::MessageDialog& dialog,
               std::function<void()> on_closed) override {
    std::lock_guard l(mu);
    messages.push_back(dialog);
    open_messages.push_back(std::move(on_closed));
  }
  // The callbacks are moved out under the lock and run after it is released, so a callback that
  // reaches the shell again does not wait on this non-recursive mutex.
  void close_all() {
    std::vector<std::function<void()>> closing;
    {
      std::lock_guard l(mu);
      closing.swap(open_messages);
    }
    for (auto& c : closing) {
      if (c) c();
    }
  }
};

}  // namespace

// The start is held in route selection while stop_engine runs; whatever the route then brings, the
// start ends with no Java spawned, no event, no message and the state still Stopped.
TEST(SidecarStop, AStopDuringRouteSelectionLetsNoEngineStartUntilTheNextRequest) {
  using Kind = sc::RouteAnswer::Kind;
  const struct {
    const char* name;
    Kind task_answer;  // what the held route brings once the stop has returned
  } cases[] = {
      {"the plain child would follow", Kind::NotAvailable},
      {"the task started an engine", Kind::Started},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedSupervisor sup(clock, 18640);
    RealStarts files(sup);
    GatedRoutes routes;
    routes.task_answer = c.task_answer;
    sup.set_routes(&routes);
    FakeApp f;
    f.shell.add_window("main");
    LogCapture log;

    sup.spawn_engine_start(f.app, "/ws");
    ASSERT_TRUE(routes.gate.wait_entered()) << c.name;
    sup.stop_engine();
    // Cleared after the stop so only calls made once the gate opens are seen.
    sup.net.clear();
    routes.gate.open();
    ASSERT_TRUE(sup.wait_start_idle(Ms(10000))) << c.name;

    EXPECT_TRUE(sup.spawn.specs().empty()) << c.name << ": no java after the stop";
    EXPECT_TRUE(f.shell.events_named("sidecar-ready").empty()) << c.name;
    EXPECT_TRUE(f.shell.events_named("sidecar-failed").empty()) << c.name << ": nothing failed";
    EXPECT_TRUE(f.shell.messages.empty()) << c.name;
    EXPECT_TRUE(scripts_of(f, "main").empty()) << c.name;
    EXPECT_EQ(sup.monitor_launches.load(), 0) << c.name;
    EXPECT_EQ(sup.state(), State::Stopped) << c.name;
    EXPECT_TRUE(log.find("Engine start given up: the engine was stopped")) << c.name;
    const auto shutdowns = sup.net.calls("request");
    if (c.task_answer == Kind::Started) {
      // The engine the task brought up after the stop is asked to leave, as the stop would have.
      ASSERT_EQ(shutdowns.size(), 1u) << c.name;
      EXPECT_EQ(shutdowns[0].path, "/api/v2/system/shutdown") << c.name;
    } else {
      EXPECT_TRUE(shutdowns.empty()) << c.name;
    }
  }

  // The next request starts an engine as usual.
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18641);
  RealStarts files(sup);
  GatedRoutes routes;
  // Opened in advance, so route selection returns NotAvailable at once and the plain child is
  // launched.
  routes.gate.open();
  sup.set_routes(&routes);
  FakeApp f;
  // A stop before the request does not block the start that follows it.
  sup.stop_engine();
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.spawn.specs().size(), 1u);
  EXPECT_EQ(f.shell.events_named("sidecar-ready").size(), 1u);
}

// The child's spawn is held at a gate; the stop, on its own thread, sets Stopped and then waits
// for the launch to finish before ending the engine it brought.
TEST(SidecarStop, AStopDuringTheLaunchWaitsForItAndEndsThatEngine) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18642);
  RealStarts files(sup);
  Gate spawning;
  sup.spawn.on_spawn = [&](const norvu_lib::platform::ProcessSpec&) { spawning.pass(); };
  FakeApp f;
  LogCapture log;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(spawning.wait_entered());
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    sup.stop_engine();
    stopped = true;
  });
  // The stop has given the start up (under the start lock, right before it waits) once the state
  // says Stopped; only then may the launch go on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Spins with yield on real time, at most 10 s, until the stop has set Stopped.
  while (sup.state() != State::Stopped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(sup.state(), State::Stopped);
  EXPECT_FALSE(stopped) << "the stop waits for the launch under way";
  spawning.open();
  stop.join();
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.spawn.specs().size(), 1u);
  // The engine launched after the stop, pid 4000, is killed as a tree.
  EXPECT_EQ(sup.proc.killed(), std::vector<uint32_t>{4000}) << "the stop ended the engine launched";
  EXPECT_TRUE(f.shell.events_named("sidecar-ready").empty());
  EXPECT_EQ(sup.monitor_launches.load(), 0);
  EXPECT_EQ(sup.state(), State::Stopped);
}

// Seven failures first; the eighth pass runs on its own thread and is held either in its info
// probe or in the splash navigation that opens the restart.
TEST(SidecarMonitor, AStopWhileTheEighthProbeOrTheSplashPageIsUnderWayCancelsTheRestart) {
  const struct {
    const char* name;
    bool hold_probe;  // else the splash page's navigation is held
  } cases[] = {{"the probe", true}, {"the splash page", false}};
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedSupervisor sup(clock, 18643);
    Gate gate;
    std::atomic<bool> armed{false};
    sup.net.set_answer([&](uint16_t, const std::string& path) {
      // Paths other than info answer 200, so only the info probe fails.
      if (path != "/api/v2/system/info")
        return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n");
      // armed only from the eighth pass on, so the first seven go by the gate untouched.
      if (c.hold_probe && armed) gate.pass();
      return std::optional<std::string>("HTTP/1.1 503 Service Unavailable\r\n\r\n");
    });
    GatedShell shell;
    if (!c.hold_probe) shell.splash_gate = &gate;
    norvu_test::AppOver over(shell);
    shell.add_window("main");
    over.state.workspace_path.set("/ws");
    LogCapture log;
    sc::Supervisor::MonitorMemory m;
    for (int i = 0; i < 7; ++i) sup.monitor_pass(over.app, m);
    armed = true;
    // On a thread because the gate blocks the pass until the stop has run.
    std::thread monitor([&] { sup.monitor_pass(over.app, m); });
    ASSERT_TRUE(gate.wait_entered()) << c.name;
    sup.stop_engine();
    gate.open();
    monitor.join();
    ASSERT_TRUE(sup.wait_start_idle(Ms(10000))) << c.name;
    EXPECT_EQ(sup.start_count(), 0u) << c.name;
    EXPECT_EQ(sup.state(), State::Stopped) << c.name;
    // Sixteen passes, two runs of eight, still start nothing after the stop.
    for (int i = 0; i < 16; ++i) sup.monitor_pass(over.app, m);
    EXPECT_EQ(sup.start_count(), 0u) << c.name << ": and the monitor stays quiet";
  }
}

// Both the stop's grace wait and the wait after the kill are bounded by 3000 ms; a child that
// survives the kill is logged and left, and its pid is forgotten either way.
TEST(SidecarStop, TheWaitForAKilledEngineIsBounded) {
  const struct {
    const char* name;
    bool survives_kill;
  } cases[] = {{"ends when killed", false}, {"survives the kill", true}};
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedSupervisor sup(clock, 18644);
    RealStarts files(sup);
    ASSERT_TRUE(sup.start_engine("/ws", false).ok());
    auto child = sup.spawn.child(0);
    child->survives_kill = c.survives_kill;
    LogCapture log;
    sup.stop_engine();
    EXPECT_EQ(child->kills, 1) << c.name;
    ASSERT_FALSE(child->waits.empty()) << c.name;
    for (const auto& limit : child->waits) {
      EXPECT_EQ(limit, std::optional<Ms>(Ms(3000))) << c.name << ": never an endless wait";
    }
    EXPECT_EQ(log.count("Sidecar PID=4000 did not end within 3s of the kill — leaving it"),
              c.survives_kill ? 1u : 0u)
        << c.name;
    EXPECT_FALSE(sup.engine_pid()) << c.name;
  }
}

// users maps pid to uid; a pid absent from it counts as our own user, one in gone cannot have its
// user read; only 700 and 800 are killed, and the port reads free after those two kills.
TEST(SidecarPort, TheCleanUpEndsOnlyProcessesOfOurOwnUser) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18645);
  RealStarts files(sup);
  // Engines: ours (700), nobody's (701), one gone before its user was read (702). Listeners: ours
  // (800), root's (801).
  sup.proc.found = {700, 701, 702};
  sup.proc.listeners = {800, 801};
  sup.proc.users = {{701, 65534}, {801, 0}};
  sup.proc.gone = {702};
  std::atomic<int> killed{0};
  sup.proc.on_kill = [&](uint32_t) { ++killed; };
  sup.net.set_free([&](uint16_t) { return killed.load() >= 2; });
  LogCapture log;
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  EXPECT_EQ(sup.proc.killed(), (std::vector<uint32_t>{700, 800}));
  EXPECT_TRUE(log.find("Leaving java PID=701 alone: it runs as user nobody"));
  EXPECT_TRUE(log.find("Leaving java PID=702 alone: it runs as user unknown"));
  EXPECT_TRUE(log.find("Leaving process PID=801 on port 18645 alone: it runs as user root"));
}

TEST(SidecarPort, OnlyTheEngineWeStartedMayHoldThePort) {
  using Socket = norvu_lib::platform::ListeningSocket;
  // Sockets are given as address, uid, a third number and the pids holding them; pids 4000 and
  // 4001 form the engine's tree. Uid 0 with no pids gives "pid unknown, user root"; a stranger
  // that can be named outranks a socket nobody is seen holding; pid 902 of uid 1000 beside the
  // engine gives "user me".
  const struct {
    const char* name;
    std::vector<Socket> sockets;
    std::map<uint32_t, uint32_t> users;
    std::string error;  // empty: the port is the engine's
  } cases[] = {
      {"nothing listens", {}, {}, ""},
      {"the engine and its child, IPv4 and IPv6",
       {{"127.0.0.1:18646", 1000, 1, {4000}}, {"[::]:18646", 1000, 2, {4001}}},
       {},
       ""},
      {"another user on 127.0.0.1",
       {{"127.0.0.1:18646", 65534, 3, {900}}},
       {{900, 65534}},
       "Port 18646 is held by another program (pid 900, user nobody)"},
      {"another user on [::1] beside the engine",
       {{"127.0.0.1:18646", 1000, 1, {4000}}, {"[::1]:18646", 65534, 4, {901}}},
       {{901, 65534}},
       "Port 18646 is held by another program (pid 901, user nobody)"},
      {"a holder we cannot see",
       {{"[::]:18646", 0, 5, {}}},
       {},
       "Port 18646 is held by another program (pid unknown, user root)"},
      {"a stranger we can name beside a socket nobody is seen holding",
       {{"127.0.0.1:18646", 0, 5, {}}, {"[::1]:18646", 65534, 4, {901}}},
       {{901, 65534}},
       "Port 18646 is held by another program (pid 901, user nobody)"},
      {"a program of our own user shares the engine's socket",
       {{"127.0.0.1:18646", 1000, 1, {4000, 902}}},
       {},
       "Port 18646 is held by another program (pid 902, user me)"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedSupervisor sup(clock, 18646);
    RealStarts files(sup);
    ASSERT_TRUE(sup.start_engine("/ws", false).ok());
    // The tree is set after the start; verify_port_holders reads it at call time.
    sup.proc.trees = {{4000, {4001}}};
    sup.proc.sockets = c.sockets;
    sup.proc.users = c.users;
    auto held = sup.verify_port_holders();
    // An empty string stands for a passing check.
    EXPECT_EQ(held.ok() ? "" : held.error(), c.error) << c.name;
  }
}

// A stranger on [::1] before the scripted start: the failed event and the error message carry the
// same text, and main gets no script and no navigation.
TEST(SidecarStart, AStrangerOnThePortFailsTheStartAndKeepsTheSplashPage) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18647);
  sup.proc.sockets = {{"[::1]:18647", 65534, 9, {900}}};
  sup.proc.users = {{900, 65534}};
  FakeApp f;
  f.shell.add_window("main");
  LogCapture log;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  const std::string text = "Port 18647 is held by another program (pid 900, user nobody)";
  auto failed = f.shell.events_named("sidecar-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, norvu_lib::Json(text));
  EXPECT_TRUE(scripts_of(f, "main").empty()) << "never sent to the stranger's pages";
  EXPECT_TRUE(navigations_of(f).empty());
  EXPECT_EQ(sup.monitor_launches.load(), 0);
  EXPECT_TRUE(log.find("Sidecar failed: " + text));
  // One log line per offending socket, naming its address, pid and user.
  EXPECT_TRUE(log.find("[::1]:18647 is held by pid 900 of user nobody, not by the engine"));
  ASSERT_EQ(f.shell.messages.size(), 1u);
  EXPECT_EQ(f.shell.messages[0].message, text);
  EXPECT_EQ(f.shell.messages[0].title, std::string(norvu_lib::config::kProductName));
  EXPECT_EQ(f.shell.messages[0].kind, norvu_lib::platform::MessageDialog::Kind::Error);
}

// One message per failure while none is open: a failure while one is open shows none, and none is
// shown while quitting; the pages still get all four failed events.
TEST(SidecarStart, EachFailedStartShowsOneMessageNeverOneOverAnother) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18648);
  sup.start_error = "Java executable not found at /opt/norvu/resources/jre-minimal/bin/java";
  OpenMessagesShell shell;
  norvu_test::AppOver over(shell);
  auto fail_once = [&] {
    sup.spawn_engine_start(over.app, "/ws");
    ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  };
  fail_once();
  ASSERT_EQ(shell.messages.size(), 1u);
  EXPECT_EQ(shell.messages[0].message, *sup.start_error);
  fail_once();
  EXPECT_EQ(shell.messages.size(), 1u) << "the first message is still open";
  shell.close_all();
  fail_once();
  EXPECT_EQ(shell.messages.size(), 2u) << "closed: the next failure has its own";
  shell.close_all();
  // With quitting set the failure still reaches the pages but raises no message.
  over.app.flags().quitting = true;
  fail_once();
  EXPECT_EQ(shell.messages.size(), 2u) << "none while the program quits";
  EXPECT_EQ(shell.events_named("sidecar-failed").size(), 4u) << "the pages hear of each";
}

namespace {

using Socket = norvu_lib::platform::ListeningSocket;

}  // namespace

// [::1]:<port> is held before the engine is launched: when it cannot be, the start fails naming the
// holder (or saying that it cannot be seen) and nothing is launched.
TEST(SidecarStart, TheIpv6LoopbackIsHeldBeforeTheLaunchOrTheStartFails) {
  // set_claim_error makes the supervisor's claim of the IPv6 loopback port fail; the error then
  // names the holder from the socket tables, or "pid unknown, user unknown" when no table lists
  // one.
  const struct {
    const char* name;
    std::vector<Socket> sockets;
    std::string error;
  } cases[] = {
      {"a listener of another user there",
       {{"[::1]:18660", 65534, 9, {900}}},
       "Port 18660 is held by another program (pid 900, user nobody)"},
      {"a socket that is only bound: seen by no table",
       {},
       "Port 18660 is held by another program (pid unknown, user unknown)"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedSupervisor sup(clock, 18660);
    RealStarts files(sup);
    sup.net.set_claim_error("Address already in use");
    sup.proc.sockets = c.sockets;
    sup.proc.users = {{900, 65534}};
    auto started = sup.start_engine("/ws", false);
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_TRUE(sup.spawn.specs().empty()) << c.name << ": nothing launched";
  }
  // Held once, for every later start of the process.
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18661);
  RealStarts files(sup);
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  // Two successful starts, one claim: the port stays claimed for the rest of the process.
  EXPECT_EQ(sup.net.claims(), 1);
}

// A start tells the pages one thing or the other: a stranger seen before the engine is announced
// fails the start; one that comes during the readiness wait gets no window and the user is told,
// but the pages hear no second word.
TEST(SidecarStart, EachStartTellsThePagesReadyOrFailedNeverBoth) {
  // early places the stranger before the start; otherwise it appears when "/" is asked during
  // readiness, and the pages then hear ready, not failed, while main gets no redirect and the user
  // still sees the message.
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "stranger before the announcement" : "stranger during the wait");
    FakeClock clock;
    ScriptedSupervisor sup(clock, 18662);
    sup.proc.users = {{900, 65534}};
    const std::vector<Socket> stranger{{"127.0.0.1:18662", 65534, 9, {900}}};
    if (early) {
      sup.proc.sockets = stranger;
    } else {
      // The stranger shows up while the engine is being asked whether it answers.
      sup.net.set_answer([&sup, stranger](uint16_t, const std::string& path) {
        if (path == "/") sup.proc.sockets = stranger;
        return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n");
      });
    }
    FakeApp f;
    f.shell.add_window("main");
    sup.spawn_engine_start(f.app, "/ws");
    ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
    const auto ready = f.shell.events_named("sidecar-ready");
    const auto failed = f.shell.events_named("sidecar-failed");
    EXPECT_EQ(ready.size() + failed.size(), 1u);
    EXPECT_EQ(failed.size(), early ? 1u : 0u);
    EXPECT_TRUE(scripts_of(f, "main").empty()) << "never sent to the stranger's pages";
    EXPECT_EQ(sup.monitor_launches.load(), 0);
    ASSERT_EQ(f.shell.messages.size(), 1u);
    EXPECT_EQ(f.shell.messages[0].message,
              "Port 18662 is held by another program (pid 900, user nobody)");
  }
}

// In every round the monitor looks at the port's holders; the processes' open files are searched
// only when the socket tables show a listener the last search did not see. A stranger sends every
// window that shows the engine back to the splash page and tells the user once, however many
// rounds it stays.
TEST(SidecarMonitor, AStrangerOnThePortAtAnyTimeSendsTheWindowsToTheSplashPageOnce) {
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18663);
  RealStarts files(sup);
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  // The engine's pid comes from the spawned child, so its socket matches the started engine.
  const uint32_t engine = sup.spawn.child(0)->pid;
  sup.proc.sockets = {{"127.0.0.1:18663", 1000, 1, {engine}}};
  sup.proc.users = {{900, 65534}};
  FakeApp f;
  // "elsewhere" is left out of the expected navigations below, while the other three go to the
  // splash page.
  for (const char* label : {"main", "gallery", "app-notes", "elsewhere"}) f.shell.add_window(label);
  sc::Supervisor::MonitorMemory m;
  for (int i = 0; i < 3; ++i) sup.monitor_pass(f.app, m);
  // Three passes read the tables three times but search the open files once, since the engine's
  // socket stays the same.
  EXPECT_EQ(sup.proc.table_reads(), 3);
  EXPECT_EQ(sup.proc.holder_searches(), 1) << "the engine's own socket is searched for once";
  EXPECT_TRUE(navigations_of(f).empty());

  // The engine is gone and another user's program listens in its place.
  sup.proc.sockets = {{"127.0.0.1:18663", 65534, 2, {900}}};
  for (int i = 0; i < 3; ++i) sup.monitor_pass(f.app, m);
  auto navs = navigations_of(f);
  std::sort(navs.begin(), navs.end());
  EXPECT_EQ(navs, (std::vector<std::string>{"app-notes " + kSplash, "gallery " + kSplash,
                                            "main " + kSplash}));
  ASSERT_EQ(f.shell.messages.size(), 1u);
  // One message across three passes with the stranger still there.
  EXPECT_EQ(f.shell.messages[0].message,
            "Port 18663 is held by another program (pid 900, user nobody)");
}

// The socket of an engine that was just ended can stay listed a moment after its process has let
// go of it: once it is gone from the tables, the port is the engine's.
TEST(SidecarPort, ASocketNobodyHoldsIsLookedAtAgainBeforeItCounts) {
  // An extra socket with no pids stays listed until fake 300 ms; on_sleep then drops it, so the
  // check that looks again after sleeping finds only the engine's socket and passes.
  FakeClock clock;
  ScriptedSupervisor sup(clock, 18664);
  RealStarts files(sup);
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  const uint32_t engine = sup.spawn.child(0)->pid;
  const std::vector<Socket> ours{{"127.0.0.1:18664", 1000, 1, {engine}}};
  sup.proc.sockets = ours;
  sup.proc.sockets.push_back({"127.0.0.1:18664", 1000, 2, {}});
  clock.on_sleep = [&](long long elapsed) {
    if (elapsed >= 300) sup.proc.sockets = ours;
  };
  EXPECT_TRUE(sup.verify_port_holders().ok());
}
