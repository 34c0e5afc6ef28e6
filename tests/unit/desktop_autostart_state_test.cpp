/*
 * Tests the autostart default-on step, the user's switch and the getter over a fake shell in a
 * temporary home. A Home places or reads a marker file under .norvu/data that records a
 * switch-off. A Log collects log lines while it lives, and set_registration presets what the fake
 * registration query answers. The table tests count the shell's query, enable and disable calls
 * and compare the captured lines. One test holds the first query open on its own thread to check
 * that a switch-off made meanwhile stays in force.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/autostart.h"
#include "support/engine_control.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Each Home is a fresh temporary home, so a marker from one table row never reaches the next. root
// is initialised after home because of declaration order, which it depends on.
struct Home {
  norvu_test::TemporaryHome home{"norvu-autostart"};
  const fs::path root = home.home();
  // The marker's path alone carries the switch-off: put_marker writes "off" there, and marker_text
  // reads it back.
  fs::path marker() const { return root / ".norvu" / "data" / "autostart-off"; }
  void put_marker() const {
    // std::ofstream does not create missing folders, so .norvu/data is made first or the write
    // would leave no file.
    fs::create_directories(marker().parent_path());
    std::ofstream(marker()) << "off";
  }
  // nullopt means nothing exists at the marker path. Rows compare this against marker_after, so
  // nullopt there means no marker is expected.
  std::optional<std::string> marker_text() const {
    if (!fs::exists(marker())) return std::nullopt;
    return norvu_test::read_file(marker());
  }
};

// While alive, routes every log line into lines with a "W " prefix for warnings and "I " for any
// other level. The destructor detaches the capture, because the lambda holds this.
struct Log {
  std::vector<std::string> lines;
  Log() {
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level level, std::string_view, std::string_view m) {
          lines.push_back((level == norvu_lib::log::Level::Warn ? "W " : "I ") + std::string(m));
        });
  }
  ~Log() { norvu_lib::log::set_capture(nullptr); }
};

enum class Reg { On, Off, QueryFails };

// QueryFails stores an error, so the fake's is_enabled reports a failure; On and Off store true
// and false.
void set_registration(norvu_test::FakeShell& s, Reg reg) {
  if (reg == Reg::QueryFails) {
    s.autostart_state = norvu_lib::make_error("query failed");
  } else {
    s.autostart_state = reg == Reg::On;
  }
}

// No marker_blocked row is set here, so the marker folder can always be written in this table.
TEST(AutostartDefaultOn, StateTable) {
  struct Row {
    const char* name;
    bool marker;
    Reg reg;
    std::optional<std::string> enable_error;
    // Expected counts of registration queries and enable calls.
    int queries, enables;
    std::vector<std::string> log;
    bool marker_blocked = false;
  };
  // A marker ends the step before the registration is asked, so even a failing query is never
  // reached (0 queries). Without a marker the step queries once and enables unless already
  // registered. A failing query counts as not registered, so enable still runs and logs the
  // default-on line. An enable error gives only a warning with the error text.
  const Row rows[] = {
      {"switched off by the user", true, Reg::Off, std::nullopt, 0, 0, {}},
      {"marker wins over a failing query", true, Reg::QueryFails, std::nullopt, 0, 0, {}},
      {"already registered", false, Reg::On, std::nullopt, 1, 0, {}},
      {"first start", false, Reg::Off, std::nullopt, 1, 1, {"I [AUTOSTART] enabled (default on)"}},
      {"query fails",
       false,
       Reg::QueryFails,
       std::nullopt,
       1,
       1,
       {"I [AUTOSTART] enabled (default on)"}},
      {"enable fails", false, Reg::Off, "denied", 1, 1, {"W [AUTOSTART] enable failed: denied"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Home home;
    if (r.marker) home.put_marker();
    // Created after put_marker, so only lines from the step under test are captured.
    Log log;
    norvu_test::FakeApp f{home.home.services()};
    set_registration(f.shell, r.reg);
    f.shell.autostart_enable_error = r.enable_error;
    norvu_lib::autostart_default_on(f.app);
    EXPECT_EQ(f.shell.autostart_query_calls, r.queries);
    EXPECT_EQ(f.shell.autostart_enable_calls, r.enables);
    // The default-on step never disables, in any row.
    EXPECT_EQ(f.shell.autostart_disable_calls, 0);
    EXPECT_EQ(log.lines, r.log);
  }
}

// Only the existence of the marker path is checked, so a folder with that name also stops both the
// query and the enable.
TEST(AutostartDefaultOn, AFolderNamedLikeTheMarkerCounts) {
  Home home;
  fs::create_directories(home.marker());
  norvu_test::FakeApp f{home.home.services()};
  norvu_lib::autostart_default_on(f.app);
  EXPECT_EQ(f.shell.autostart_query_calls, 0);
  EXPECT_EQ(f.shell.autostart_enable_calls, 0);
}

// A registration whose first query waits until the test lets it go.
struct HeldRegistration : norvu_test::FakeShell {
  // mu guards first, holding and released, and serialises enable and disable with the query.
  std::mutex mu;
  std::condition_variable cv;
  // first makes only the first is_enabled call wait; holding tells the test the wait has begun;
  // released ends it.
  bool first = true, holding = false, released = false;
  norvu_lib::Result<bool> is_enabled() override {
    std::unique_lock lock(mu);
    if (first) {
      first = false;
      holding = true;
      // cv.wait gives up mu while blocked, so enable, disable and is_holding run on other threads
      // during the hold.
      cv.wait(lock, [&] { return released; });
    }
    // Once released, and on every later call, answers from the base fake's stored state, still
    // under mu.
    return FakeShell::is_enabled();
  }
  norvu_lib::Status enable() override {
    std::lock_guard lock(mu);
    return FakeShell::enable();
  }
  norvu_lib::Status disable() override {
    std::lock_guard lock(mu);
    return FakeShell::disable();
  }
  bool is_holding() {
    std::lock_guard lock(mu);
    return holding;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    // released is set under mu before the notify, and the wait checks it as its predicate, so a
    // release that comes before the wait is not lost.
    cv.notify_all();
  }
};

// The start registers autostart beside the main loop: a switch-off the user makes while that step
// runs stands, whichever of the two reaches the registration first.
TEST(AutostartDefaultOn, ASwitchOffMadeWhileItRunsStands) {
  using namespace std::chrono_literals;
  Home home;
  HeldRegistration shell;
  norvu_test::AppOver f{shell, home.home.services()};
  // The default-on step runs on its own thread and blocks in its first query until release.
  std::thread start([&] { norvu_lib::autostart_default_on(f.app); });
  // Up to 10 s for the step to reach the hold; the result is asserted only after both joins, so no
  // thread is left joinable if the assertion fails.
  const bool held = norvu_test::poll_until([&] { return shell.is_holding(); }, 10s, 1ms);
  std::atomic<bool> set_done{false};
  std::optional<norvu_lib::Result<bool>> set;
  // The user's switch-off runs while the default-on step is held; set_done lets the main thread
  // see whether it returned.
  std::thread user([&] {
    set = norvu_lib::autostart_set(f.app, false);
    set_done = true;
  });
  // The switch-off gets its chance to run past the held step before that step goes on.
  (void)norvu_test::poll_until([&] { return set_done.load(); }, 500ms, 1ms);
  // Lets the held query answer; the default-on step then goes on with whatever the registration
  // and marker hold by now.
  shell.release();
  start.join();
  user.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(set.has_value() && set->ok());
  EXPECT_FALSE(**set);
  // The switch-off must leave both its marker ("off") and an unregistered state, whichever thread
  // reached the registration first.
  EXPECT_EQ(home.marker_text(), "off");
  ASSERT_TRUE(shell.autostart_state.ok());
  EXPECT_FALSE(*shell.autostart_state) << "the default-on step undid the user's switch-off";
}

// Each row gives the starting marker and registration, the injected enable or disable error, and
// the expected marker text, call counts, result or error text, and log.
TEST(AutostartSet, StateTable) {
  struct Row {
    const char* name;
    bool on;
    bool marker_before;
    Reg reg;
    std::optional<std::string> enable_error, disable_error;
    // expected
    std::optional<std::string> marker_after;
    int enables, disables;
    std::optional<bool> result;  // none: an error
    std::string error;
    std::vector<std::string> log;
    bool marker_blocked = false;
  };
  // A switch-off writes the marker first. It then disables only when the query says registered,
  // and a failing query counts as not registered. When disable fails ("busy"), the marker stays
  // and the error is returned without a log line. A switch-on removes the marker and enables only
  // when not registered. A blocked marker folder ends a switch-off before any disable, with the
  // error text naming the failed write.
  const Row rows[] = {
      {"off while registered",
       false,
       false,
       Reg::On,
       {},
       {},
       "off",
       0,
       1,
       false,
       "",
       {"I [AUTOSTART] set by user: false"}},
      {"off while not registered",
       false,
       false,
       Reg::Off,
       {},
       {},
       "off",
       0,
       0,
       false,
       "",
       {"I [AUTOSTART] set by user: false"}},
      {"off with a failing query",
       false,
       false,
       Reg::QueryFails,
       {},
       {},
       "off",
       0,
       0,
       false,
       "",
       {"I [AUTOSTART] set by user: false"}},
      {"off but disable fails",
       false,
       false,
       Reg::On,
       {},
       "busy",
       "off",
       0,
       1,
       std::nullopt,
       "busy",
       {}},
      {"on after off",
       true,
       true,
       Reg::Off,
       {},
       {},
       std::nullopt,
       1,
       0,
       true,
       "",
       {"I [AUTOSTART] set by user: true"}},
      {"on while registered",
       true,
       false,
       Reg::On,
       {},
       {},
       std::nullopt,
       0,
       0,
       true,
       "",
       {"I [AUTOSTART] set by user: true"}},
      {"on but enable fails",
       true,
       true,
       Reg::Off,
       "denied",
       {},
       std::nullopt,
       1,
       0,
       std::nullopt,
       "denied",
       {}},
      {"off that cannot be remembered changes nothing",
       false,
       false,
       Reg::On,
       {},
       {},
       std::nullopt,
       0,
       0,
       std::nullopt,
       "Failed to remember that autostart is off: Not a directory",
       {},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Home home;
    if (r.marker_before) home.put_marker();
    // A file named data where the marker's folder should be makes creating that folder fail with
    // "Not a directory".
    if (r.marker_blocked) {
      // A file where the marker's folder should be: the choice cannot be written down.
      fs::create_directories(home.root / ".norvu");
      std::ofstream(home.root / ".norvu" / "data") << "not a folder";
    }
    Log log;
    norvu_test::FakeApp f{home.home.services()};
    set_registration(f.shell, r.reg);
    f.shell.autostart_enable_error = r.enable_error;
    f.shell.autostart_disable_error = r.disable_error;
    auto result = norvu_lib::autostart_set(f.app, r.on);
    EXPECT_EQ(home.marker_text(), r.marker_after);
    EXPECT_EQ(f.shell.autostart_enable_calls, r.enables);
    EXPECT_EQ(f.shell.autostart_disable_calls, r.disables);
    // A row's result of nullopt means an error is expected, and its error text is compared instead
    // of a value.
    if (r.result) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *r.result);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), r.error);
    }
    EXPECT_EQ(log.lines, r.log);
  }
}

// Checks that the getter reads the registration service and reports false when the query fails. It
// also checks that a later default-on step leaves autostart off once the user switched it off.
TEST(AutostartSet, OffThenNextStartLeavesItOffAndGetReadsTheService) {
  Home home;
  norvu_test::FakeApp f{home.home.services()};
  f.shell.autostart_state = true;
  EXPECT_TRUE(norvu_lib::autostart_get(f.app));
  ASSERT_TRUE(norvu_lib::autostart_set(f.app, false).ok());
  // The marker written by the switch-off makes the default-on step skip the enable: zero enable
  // calls.
  norvu_lib::autostart_default_on(f.app);
  EXPECT_EQ(f.shell.autostart_enable_calls, 0);
  EXPECT_FALSE(norvu_lib::autostart_get(f.app));
  // A failing query reads as off, not as an error.
  f.shell.autostart_state = norvu_lib::make_error("no answer");
  EXPECT_FALSE(norvu_lib::autostart_get(f.app));
}

}  // namespace
