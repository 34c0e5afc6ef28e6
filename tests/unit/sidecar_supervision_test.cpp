// The engine-start thread, single-flight starts, the monitor's restarts and the heartbeat reload,
// on a fake clock with a scripted engine.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "lib/dispatcher.h"
#include "support/fake_shell.h"
#include "unit/sidecar_fakes.h"
#include "unit/sidecar_test_server.h"

namespace sc = norvu_lib::sidecar;
using norvu_test::FakeApp;
using norvu_test::FakeClock;
using norvu_test::LogCapture;
using norvu_test::ScriptedSupervisor;
using Ms = std::chrono::milliseconds;

namespace {

// The splash address as a std::string, so it can be joined with a window label into the "label
// url" form the fake shell records for navigations, such as "main " followed by this address.
const std::string kSplash(norvu_lib::config::kSplashUrl);

// Copies the list while holding the shell's mutex, because start and monitor threads may still be
// adding navigations while the test reads.
std::vector<std::string> navigations_of(FakeApp& f) {
  std::lock_guard l(f.shell.mu);
  return f.shell.navigations;
}

// Copies one window's injected scripts under the same mutex. The redirect after a ready engine
// shows up here as a window.location.replace call.
std::vector<std::string> scripts_of(FakeApp& f, const std::string& label) {
  std::lock_guard l(f.shell.mu);
  return f.shell.windows[label].scripts;
}

// Zeroes the heartbeat stamp when it is built and again when it is destroyed. A stamp that one
// test or table row sets therefore never reaches the next monitor pass.
struct HeartbeatReset {
  HeartbeatReset() { norvu_lib::set_heartbeat_stamp(0); }
  ~HeartbeatReset() { norvu_lib::set_heartbeat_stamp(0); }
};

// Records AppState's port at the moment each event is emitted.
class PortAtEmitShell : public norvu_test::FakeShell {
 public:
  // Must point at the AppState the App uses before anything is emitted, because emit_all reads its
  // port on every event.
  norvu_lib::AppState* state = nullptr;
  std::vector<std::optional<uint16_t>> port_at_emit;
  // Records the port before handing the event on to the base shell. A recorded 18601 therefore
  // means the start stored the port before it emitted sidecar-ready, not after.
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
  // hold_at is a total of fake elapsed milliseconds, not the length of a single sleep.
  explicit HoldingClock(Ms hold_at) : hold_at_(hold_at) {}
  void sleep(Ms d) override {
    std::unique_lock l(mu_);
    // A sleep goes through if the clock is released or if it would end at or before the hold. With
    // a hold of 20000 and 18000 elapsed, a 2000 ms sleep ends on 20000 exactly and runs. The next
    // one would reach 22000, so it waits here.
    cv_.wait(l, [&] { return released_ || elapsed_ms.load() + d.count() <= hold_at_.count(); });
    // The flag is read under the lock, then the lock is dropped before the real sleep, so
    // release() is never kept waiting behind a sleeping thread.
    const bool free_running = released_;
    l.unlock();
    if (free_running) std::this_thread::sleep_for(Ms(1));  // no busy loop until the threads end
    // The clock moves only after the wait ends, so a held sleep leaves the time at the last value
    // the test can check against.
    elapsed_ms += d.count();
  }
  // Wakes every held sleeper. From then on every sleep passes the wait at once, with a 1 ms real
  // pause, until the supervisor's threads finish.
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Ms hold_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Records each navigation with the fake time it happened at.
class TimedShell : public norvu_test::FakeShell {
 public:
  // Must be set before the first navigation, since each entry reads the clock's elapsed
  // milliseconds.
  norvu_test::FakeClock* clock = nullptr;
  std::vector<std::string> timed;
  // Entries read "elapsed label url", for example "16000 main " followed by the splash address.
  // Equal-time navigations stay in call order.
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

TEST(SidecarStart, ReadyStoresThePortBeforeTheEventThenRedirectsMainAndStartsTheMonitor) {
  FakeClock clock;
  // 18601 is the port the scripted start reports. It reappears in the event payload, the stored
  // port and the redirect script.
  ScriptedSupervisor sup(clock, 18601);
  PortAtEmitShell shell;
  norvu_lib::AppState state;
  shell.state = &state;
  shell.add_window("main");
  auto context = norvu_lib::config::build_app_context();
  norvu_lib::Services services;
  services.shell = &shell;
  norvu_lib::App app(services, state, context, {"/opt/norvu/norvu"});
  LogCapture log;

  // Set before the start so that the final check shows a finished start clears the restarting
  // flag.
  sup.engine_restarting = true;
  // The start runs on its own thread. wait_start_idle blocks for up to 10 s of real time until
  // that thread has finished.
  sup.spawn_engine_start(app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));

  auto ready = shell.events_named("sidecar-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload, norvu_lib::Json(18601));
  ASSERT_EQ(shell.port_at_emit.size(), 1u);
  EXPECT_EQ(shell.port_at_emit[0], std::optional<uint16_t>(18601));
  EXPECT_EQ(shell.windows["main"].scripts,
            std::vector<std::string>{"window.location.replace('http://localhost:18601')"});
  EXPECT_TRUE(log.find("WebView redirected to http://localhost:18601"));
  EXPECT_EQ(sup.monitor_launches.load(), 1);
  EXPECT_FALSE(sup.engine_restarting.load());
  EXPECT_EQ(sup.starts, std::vector<std::string>{"/ws"});
  // The launch arguments hold no --autostart, so the start runs with autostart false. The
  // failing-start test passes the flag and sees true.
  EXPECT_EQ(sup.autostart_starts, std::vector<bool>{false});
}

TEST(SidecarStart, AFailedStartTellsThePagesTheBareErrorAndStartsNoMonitor) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  // A scripted start error. The sidecar-failed payload must be this exact text, while the log
  // prefixes it with "Sidecar failed: ".
  sup.start_error = "core.bin not found at /opt/norvu/resources/core.bin";
  FakeApp f({"/opt/norvu/norvu", "--autostart"});
  f.shell.add_window("main");
  LogCapture log;
  sup.engine_restarting = true;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  auto failed = f.shell.events_named("sidecar-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, norvu_lib::Json(*sup.start_error));
  EXPECT_TRUE(f.shell.events_named("sidecar-ready").empty());
  EXPECT_TRUE(log.find("Sidecar failed: core.bin not found at /opt/norvu/resources/core.bin"));
  EXPECT_FALSE(sup.engine_restarting.load());
  EXPECT_EQ(sup.monitor_launches.load(), 0);
  // No port is stored and no script is injected, so nothing points the pages at an engine that
  // never started.
  EXPECT_FALSE(f.state.sidecar_port.get().has_value());
  EXPECT_TRUE(scripts_of(f, "main").empty());
  EXPECT_EQ(sup.autostart_starts, std::vector<bool>{true}) << "an autostart launch's start";
}

TEST(SidecarStart, AStartRequestDuringAStartJoinsIt) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  // Keeps the first start inside its start step until release_starts(). wait_for_starts(1) makes
  // sure it is really running before the joining requests arrive.
  sup.hold_starts = true;
  FakeApp f;
  sup.spawn_engine_start(f.app, "/first");
  ASSERT_TRUE(sup.wait_for_starts(1));
  // Set while the first start is held, to show that a joining request clears the flag even though
  // it starts nothing itself.
  sup.engine_stopping = true;
  sup.spawn_engine_start(f.app, "/second");
  sup.spawn_engine_start(f.app, "/third");
  EXPECT_FALSE(sup.engine_stopping.load()) << "every request clears the stopping flag at once";
  sup.release_starts();
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  // Only /first ran. The two joined requests shared its outcome and a single ready event, and
  // their own paths were never used.
  EXPECT_EQ(sup.starts, std::vector<std::string>{"/first"});
  EXPECT_EQ(f.shell.events_named("sidecar-ready").size(), 1u);

  sup.spawn_engine_start(f.app, "/later");  // once the start is over, a new one runs
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 2u);
  EXPECT_EQ(sup.monitor_launches.load(), 1) << "one monitor per process";
}

TEST(SidecarStart, ReadinessWaitsForInfoThenRootAndGivesUpAfterTheLimit) {
  // A real engine peer: info answers slowly, "/" redirects for ever.
  norvu_test::ScriptedServer engine;
  // The info step pauses 150 ms of real time before answering 200, so each probe is a real HTTP
  // exchange that takes measurable time.
  engine.script("/api/v2/system/info",
                {norvu_test::Step::pause(150), norvu_test::Step::write("HTTP/1.1 200 OK\r\n\r\n")});
  engine.script("/", {norvu_test::Step::write("HTTP/1.1 302 Found\r\nLocation: /ui\r\n\r\n")});
  FakeClock clock;
  // Production timings with only ready_limit shortened, so the fake-clock wait ends after ten
  // probe rounds instead of sixty seconds.
  sc::Timings two_seconds = sc::supervisor().timings();
  two_seconds.ready_limit = std::chrono::seconds(2);
  ScriptedSupervisor sup(clock, engine.port(), two_seconds);
  // The scripted supervisor's probe goes to the real HTTP probe against the scripted server,
  // instead of returning a canned answer.
  sup.probe_answer = [&](std::string_view path) {
    return sc::probe_engine_http(engine.port(), path);
  };
  FakeApp f;
  f.shell.add_window("main");
  LogCapture log;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(20000)));
  EXPECT_TRUE(log.find("Engine answered after 2000ms")) << "fake clock: ten 200 ms sleeps";
  EXPECT_EQ(scripts_of(f, "main").size(), 1u) << "redirected after the limit all the same";
  auto paths = engine.paths();
  // 20 = ten rounds × two requests: info answers 200, so "/" is asked next. Its redirect never
  // counts as ready, and the round repeats until the 2 s limit.
  ASSERT_EQ(paths.size(), 20u);
  for (std::size_t i = 0; i < paths.size(); i += 2) {
    EXPECT_EQ(paths[i], "/api/v2/system/info");
    EXPECT_EQ(paths[i + 1], "/");
  }

  // Info refusing: "/" is never asked.
  norvu_test::ScriptedServer down;
  // Answers 503 for the scripted requests, so the readiness wait keeps failing on info until the 1
  // s limit.
  down.script("", {norvu_test::Step::write("HTTP/1.1 503 Busy\r\n\r\n")});
  FakeClock clock2;
  sc::Timings one_second = sc::supervisor().timings();
  one_second.ready_limit = std::chrono::seconds(1);
  ScriptedSupervisor sup2(clock2, down.port(), one_second);
  sup2.probe_answer = [&](std::string_view path) {
    return sc::probe_engine_http(down.port(), path);
  };
  sup2.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup2.wait_start_idle(Ms(20000)));
  // Every recorded request is to info: a refused info ends the round without asking for the root.
  for (const auto& p : down.paths()) EXPECT_EQ(p, "/api/v2/system/info");
}

TEST(SidecarMonitor, EightFailuresInARowRestartOnceThroughTheSplashPage) {
  HeartbeatReset hb;
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  // Every probe fails, so each monitor pass counts one more failure in the MonitorMemory carried
  // between calls.
  sup.probe_answer = [](std::string_view) { return false; };
  FakeApp f;
  f.shell.add_window("main");
  // A restart needs a workspace path; without one the monitor only logs, as the no-workspace test
  // shows.
  f.state.workspace_path.set("/ws");
  LogCapture log;
  sc::Supervisor::MonitorMemory m;
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(sup.start_count(), 0u);
  EXPECT_TRUE(navigations_of(f).empty());
  // The eighth failure in a row restarts the engine: main is sent to the splash page and a new
  // start runs. The log names 16 s, which is eight failures at the monitor's 2 s interval, on the
  // default port 18555.
  sup.monitor_pass(f.app, m);
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 1u);
  EXPECT_EQ(navigations_of(f), std::vector<std::string>{"main " + kSplash});
  EXPECT_EQ(
      log.count("[ENGINE-MONITOR] engine on port 18555 not answering for 16s — restarting it"), 1u);
  EXPECT_FALSE(sup.engine_restarting.load()) << "the new start's monitor call clears it";

  // A success in between resets the count: seven more failures do nothing.
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  sup.probe_answer = [](std::string_view) { return true; };
  sup.monitor_pass(f.app, m);
  sup.probe_answer = [](std::string_view) { return false; };
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 1u);
  // The eighth failure after the reset is the one that restarts, bringing the total to two.
  sup.monitor_pass(f.app, m);
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  EXPECT_EQ(sup.start_count(), 2u);
}

TEST(SidecarMonitor, TheProgramsLoopRestartsAnEngineThatNeverAnswersAtSixteenSeconds) {
  // The program's own supervisor: port and timings as production runs them.
  EXPECT_EQ(sc::supervisor().port(), 8555);
  // Held a little later than the restart is due, so a late restart shows its own time.
  HoldingClock clock(Ms(20000));
  // Starts false, so every probe the real loop makes fails until LetGo sets it.
  std::atomic<bool> engine_up{false};
  TimedShell shell;
  shell.clock = &clock;
  shell.add_window("main");
  norvu_lib::AppState state;
  state.workspace_path.set("/ws");
  auto context = norvu_lib::config::build_app_context();
  norvu_lib::Services services;
  services.shell = &shell;
  norvu_lib::App app(services, state, context, {"/opt/norvu/norvu"});
  LogCapture log;
  // Declared last, so its threads end before what they use goes away.
  ScriptedSupervisor sup(clock, 18603, sc::supervisor().timings());
  // Runs the supervisor's own monitor loop with its sleeps on the HoldingClock, instead of single
  // monitor_pass calls from the test.
  sup.real_monitor_loop = true;
  sup.probe_answer = [&](std::string_view) { return engine_up.load(); };
  // Whatever the outcome, the held threads go on (the new engine answering) before the
  // supervisor waits for them.
  struct LetGo {
    HoldingClock& clock;
    std::atomic<bool>& engine_up;
    // LetGo is declared after sup, so reverse destruction order runs this first. Even after a
    // failed ASSERT returns early, the held threads are freed before the supervisor waits for
    // them.
    ~LetGo() {
      engine_up = true;
      clock.release();
    }
  } let_go{clock, engine_up};

  // 18603 is the port the monitor watches. wait_for_starts(1) returns once the restart's start has
  // begun.
  sup.spawn_engine_monitor(app, 18603);
  ASSERT_TRUE(sup.wait_for_starts(1)) << "no restart";
  {
    std::lock_guard l(shell.mu);
    // 16000 = the first probe at 2000 plus seven more 2 s apart. The hold at 20000 keeps the loop
    // from producing any later navigation while the test reads.
    EXPECT_EQ(shell.timed, std::vector<std::string>{"16000 main " + kSplash})
        << "eight probes 2 s apart, the first one 2 s after the monitor started";
  }
  EXPECT_EQ(sup.start_count(), 1u);
  EXPECT_EQ(log.count("not answering for 16s — restarting it"), 1u);
}

TEST(SidecarStart, TheProgramsReadinessWaitGivesUpAfterSixtySeconds) {
  FakeClock clock;
  // Production timings with probes that always fail, so the wait runs to the full readiness limit.
  ScriptedSupervisor sup(clock, 18604, sc::supervisor().timings());
  sup.probe_answer = [](std::string_view) { return false; };
  FakeApp f;
  f.shell.add_window("main");
  LogCapture log;
  sup.spawn_engine_start(f.app, "/ws");
  ASSERT_TRUE(sup.wait_start_idle(Ms(10000)));
  // Exactly 60000 fake ms: the wait gives up right at its limit, and then redirects main anyway.
  EXPECT_EQ(clock.elapsed_ms.load(), 60000);
  EXPECT_TRUE(log.find("Engine answered after 60000ms"));
  EXPECT_EQ(scripts_of(f, "main").size(), 1u) << "redirected after the limit all the same";
}

TEST(SidecarMonitor, StoppingOrRestartingKeepsItQuiet) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  sup.probe_answer = [](std::string_view) { return false; };
  FakeApp f;
  f.state.workspace_path.set("/ws");
  sc::Supervisor::MonitorMemory m;
  // Forty passes is five times the eight-failure threshold; none of them may restart while
  // stopping or restarting is set.
  sup.engine_stopping = true;
  for (int i = 0; i < 40; ++i) sup.monitor_pass(f.app, m);
  sup.engine_stopping = false;
  sup.engine_restarting = true;
  for (int i = 0; i < 40; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(sup.start_count(), 0u);
  // Quiet passes hold the count at zero: after the flag clears it takes eight fresh failures.
  sup.engine_restarting = false;
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(sup.start_count(), 0u);
}

TEST(SidecarMonitor, NoWorkspaceLogsAndRetriesAfterEightMore) {
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  // No workspace path is set on this FakeApp's state, so the eighth failure has nothing to start
  // in.
  sup.probe_answer = [](std::string_view) { return false; };
  FakeApp f;
  LogCapture log;
  sc::Supervisor::MonitorMemory m;
  // The eighth failure logs once and leaves engine_restarting false. The count then starts over,
  // so only the sixteenth failure logs again.
  for (int i = 0; i < 8; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(log.count("[ENGINE-MONITOR] no workspace path — cannot restart"), 1u);
  EXPECT_FALSE(sup.engine_restarting.load());
  for (int i = 0; i < 7; ++i) sup.monitor_pass(f.app, m);
  EXPECT_EQ(log.count("[ENGINE-MONITOR] no workspace path — cannot restart"), 1u);
  sup.monitor_pass(f.app, m);
  EXPECT_EQ(log.count("[ENGINE-MONITOR] no workspace path — cannot restart"), 2u);
  EXPECT_EQ(sup.start_count(), 0u);
}

TEST(SidecarMonitor, HeartbeatReloadOnlyForAShownWindowWithAnOldStamp) {
  // The fake wall clock in Unix seconds. Each stamp is given relative to it, so an age is now
  // minus the stamp.
  const uint64_t now = 1'800'000'000;
  const struct {
    const char* name;
    bool visible, minimized, was_shown;
    uint64_t stamp;
    bool reload;
    uint64_t stamp_after;
  } cases[] = {
      {"shown, 10 s old", true, false, true, now - 10, false, now - 10},
      {"shown, 11 s old", true, false, true, now - 11, true, now},
      {"shown, stamp 0", true, false, true, 0, false, 0},
      {"hidden, very old", false, false, true, now - 1000, false, now - 1000},
      {"minimized, very old", true, true, true, now - 1000, false, now - 1000},
      {"shown again: grace renews the stamp", true, false, false, now - 1000, false, now},
      {"shown again with stamp 0 stays off", true, false, false, 0, false, 0},
      {"stamp in the future", true, false, true, now + 50, false, now + 50},
  };
  for (const auto& c : cases) {
    HeartbeatReset hb;
    FakeClock clock;
    // Puts the fake wall clock at now, so the stamps in the table have the ages their names give.
    clock.unix_base = now;
    ScriptedSupervisor sup(clock, 18602);
    FakeApp f;
    f.shell.add_window("main", c.visible);
    f.shell.windows["main"].minimized = c.minimized;
    norvu_lib::set_heartbeat_stamp(c.stamp);
    sc::Supervisor::MonitorMemory m;
    // The previous pass's visibility. A window that was not shown before gets a grace pass that
    // renews a nonzero stamp instead of reloading.
    m.was_shown = c.was_shown;
    sup.monitor_pass(f.app, m);
    auto navs = navigations_of(f);
    EXPECT_EQ(navs.size(), c.reload ? 1u : 0u) << c.name;
    if (c.reload && !navs.empty()) {
      // The reload sends main to the engine's own address on the supervisor's port, not to the
      // splash page.
      EXPECT_EQ(navs[0], "main http://localhost:18602") << c.name;
    }
    EXPECT_EQ(norvu_lib::heartbeat_stamp(), c.stamp_after) << c.name;
    // After each pass, the memory records whether the window counted as shown: visible and not
    // minimized.
    EXPECT_EQ(m.was_shown, c.visible && !c.minimized) << c.name;
  }
}

TEST(SidecarMonitor, AfterShowingAgainAReloadNeedsElevenSilentSeconds) {
  HeartbeatReset hb;
  FakeClock clock;
  ScriptedSupervisor sup(clock);
  FakeApp f;
  f.shell.add_window("main", false);
  // A stamp 500 s old, old enough to reload if the window were shown.
  norvu_lib::set_heartbeat_stamp(clock.unix_base - 500);
  sc::Supervisor::MonitorMemory m;
  sup.monitor_pass(f.app, m);  // hidden: never reloads
  {
    std::lock_guard l(f.shell.mu);
    f.shell.windows["main"].visible = true;
  }
  // The first shown pass after a hidden one is the grace pass: it renews the stamp to the current
  // time.
  sup.monitor_pass(f.app, m);  // shown again: grace
  clock.advance(Ms(10000));
  // 10 s after the renewal is not yet past the limit, so there is still no reload. One more second
  // makes it 11 s, and the next pass reloads.
  sup.monitor_pass(f.app, m);
  EXPECT_TRUE(navigations_of(f).empty());
  clock.advance(Ms(1000));
  sup.monitor_pass(f.app, m);
  EXPECT_EQ(navigations_of(f).size(), 1u);
}

TEST(SidecarMonitor, AClockBefore1970SkipsTheCheck) {
  HeartbeatReset hb;
  FakeClock clock;
  // The fake wall clock reports a time before the epoch. The monitor then skips the heartbeat
  // check, even though stamp 100 is ancient.
  clock.before_1970 = true;
  ScriptedSupervisor sup(clock);
  FakeApp f;
  f.shell.add_window("main", true);
  norvu_lib::set_heartbeat_stamp(100);
  sc::Supervisor::MonitorMemory m;
  sup.monitor_pass(f.app, m);
  EXPECT_TRUE(navigations_of(f).empty());
}

TEST(SidecarPort, EnginePortIsAnErrorUntilAStartStoredIt) {
  norvu_lib::AppState state;
  // engine_port reads AppState's stored port and answers with this error text until a start has
  // stored one.
  auto before = sc::engine_port(state);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "Sidecar not started");
  state.sidecar_port.set(8555);
  EXPECT_EQ(sc::engine_port(state).value_or(0), 8555);
}

namespace {
// A listener of our own process: the clean-up never kills its own process, so the port stays
// taken for as long as the test wants.
struct OwnListener {
  norvu_test::ScriptedServer server;
  // The scripted server keeps the port bound to this test process, so the clean-up finds it
  // occupied.
  OwnListener() { server.script("", {norvu_test::Step::hang()}); }
};
}  // namespace

TEST(SidecarPortWait, TheStartGivesUpWaitingForThePortAfterMoreThanFiveSeconds) {
  OwnListener taken;
  FakeClock clock;
  sc::SupervisorConfig config =
      ScriptedSupervisor::config(clock, taken.server.port(), sc::supervisor().timings());
  // A resources folder that does not exist. After the port wait gives up, the start fails looking
  // for Java beneath it.
  config.resources = []() -> norvu_lib::Result<std::filesystem::path> {
    return std::filesystem::path("/nonexistent/resources");
  };
  config.engine_needle = "/nonexistent/resources/core.bin";
  sc::Supervisor sup(config);
  LogCapture log;
  // The start finds the port taken: it logs the orphan, asks for a graceful shutdown and waits. It
  // then hands the port to the elevated helper and goes on to the missing Java.
  auto started = sup.start_engine("/ws", false);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "Java executable not found at /nonexistent/resources/jre-minimal/bin/java");
  const std::string port = std::to_string(taken.server.port());
  std::vector<std::string> expected{
      "norvu_lib::sidecar Port " + port + " occupied — cleaning up orphan sidecar",
      "norvu_lib::sidecar Requesting graceful shutdown via /api/v2/system/shutdown",
      "norvu_lib::sidecar Shutdown request sent, waiting for process exit",
      "norvu_lib::sidecar Port " + port +
          " still occupied — the elevated helper will stop the previous engine"};
  EXPECT_EQ(log.lines(), expected);
  // 5100 rather than 5000: the wait ends at its first step past five seconds, not on the mark
  // itself.
  EXPECT_EQ(clock.elapsed_ms.load(), 5100) << "gives up only once more than 5 s have passed";
}

TEST(SidecarPortWait, TheHelpersWaitEndsAtFiveSecondsWithoutAWord) {
  OwnListener taken;
  FakeClock clock;
  sc::Supervisor sup(
      ScriptedSupervisor::config(clock, taken.server.port(), sc::supervisor().timings()));
  LogCapture log;
  // The helper's wait stops at exactly 5000 fake ms and logs only the opening line, with nothing
  // when it gives up.
  sup.helper_free_port();
  EXPECT_EQ(clock.elapsed_ms.load(), 5000);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"norvu_lib::sidecar [SIDECAR] helper: port " +
                                     std::to_string(taken.server.port()) +
                                     " already in use — stopping the previous engine"});
  // Once the listener stops the port is free, so the helper returns without waiting or logging.
  taken.server.stop();
  LogCapture quiet;
  sup.helper_free_port();
  EXPECT_TRUE(quiet.lines().empty()) << "a free port needs nothing";
}
