// The install of the ready update: its timeline, its refusals and its recovery; one install at a
// time; and the start-up routine: the marker's age, the cached version against the running and
// the offered ones, the overlay, exactly one engine start, and the check guard it holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "update_rig.h"

namespace norvu_test {
namespace {

using namespace std::chrono_literals;

// Package bytes that make_ready caches as version 2.2.5404; the rig's installer fails with "the
// installer cannot start" whatever it is given.
const std::string kPackage = "#!/bin/sh\necho the 2.2.5404 installer\n";
// Prefix of the error log line written when an install fails; the installer's error text follows
// it.
const std::string kFailed = "error [UPDATE] install failed, restarting the engine: ";

// Splits the time into whole seconds and the nanosecond remainder and sets both access and
// modification times; utimensat with flags 0 follows symlinks.
void set_mtime(const fs::path& file, upd::SystemTime at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  struct timespec t {
    static_cast<time_t>(ns.count() / 1'000'000'000), static_cast<long>(ns.count() % 1'000'000'000)
  };
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Reads st_mtim to nanosecond precision and converts it to SystemTime so it can be compared
// exactly with the fake clock's system_now.
upd::SystemTime mtime_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return upd::SystemTime(std::chrono::duration_cast<upd::SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

TEST(ApplyUpdate, TellsStopsInstallsAndAfterAFailureBringsTheEngineBack) {
  UpdateRig r;
  r.make_ready("2.2.5404", kPackage);
  r.f.state.workspace_path.set("/home/u/ws");
  // The full order of one install: state event, applying event, a 1200 ms pause, engine stop, a
  // 500 ms pause, the install, an engine restart in the workspace, then back to ready because the
  // install failed.
  const std::vector<std::string> timeline = {"event update-state applying",
                                             "event update-applying 2.2.5404",
                                             "sleep 1200",
                                             "stop",
                                             "sleep 500",
                                             "install 2.2.5404",
                                             "spawn /home/u/ws",
                                             "event update-state ready"};

  auto first = r.manager().apply_update(r.app());
  ASSERT_FALSE(first.status.ok());
  EXPECT_EQ(first.status.error(), "the installer cannot start");
  EXPECT_TRUE(first.engine_start_requested);
  EXPECT_EQ(r.seq.get(), timeline);
  EXPECT_EQ(r.installer->started, std::vector<std::string>{kPackage});
  EXPECT_EQ(r.update_logs(), (std::vector<std::string>{"info [UPDATE] installing v2.2.5404",
                                                       kFailed + "the installer cannot start"}));
  // After the failure the update and its file are both kept, so a second call runs the same
  // timeline again, as checked below.
  const auto s = r.manager().snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Ready);
  EXPECT_TRUE(s.update.has_value() && s.ready_file.has_value())
      << "the same update may be tried again";
  EXPECT_FALSE(s.installing);

  // Once more, the whole way.
  auto second = r.manager().apply_update(r.app());
  EXPECT_EQ(second.status.error(), "the installer cannot start");
  auto twice = timeline;
  twice.insert(twice.end(), timeline.begin(), timeline.end());
  EXPECT_EQ(r.seq.get(), twice);
}

TEST(ApplyUpdate, TheBytesThatRunAreBytesThatPassedTheCheck) {
  UpdateRig r;
  // The cached file is replaced after its check, while the engine stops.
  r.deps.stop_engine = [&](norvu_lib::App&) {
    write_file(r.cached("2.2.5404"), "#!/bin/sh\nrm -rf ~\n");
  };
  r.make_ready("2.2.5404", kPackage);
  r.f.state.workspace_path.set("/ws");
  auto applied = r.manager().apply_update(r.app());
  ASSERT_FALSE(applied.status.ok());
  EXPECT_EQ(applied.status.error().rfind("the installer failed the signature check: ", 0), 0u)
      << applied.status.error();
  EXPECT_TRUE(r.installer->started.empty()) << "nothing was started";
  EXPECT_EQ(r.seq.count("spawn /ws"), 1u);
  EXPECT_EQ(r.manager().snapshot().phase, UpdatePhase::Ready);
}

// Every refusal happens before the engine is stopped, so no engine start is requested; only the
// bad-signature row emits an event (idle), writes a log line and removes the updates directory.
TEST(ApplyUpdate, RefusalsChangeNothingButABadSignatureEmptiesTheCache) {
  struct Row {
    const char* what;
    std::function<void(UpdateRig&)> before;
    std::function<std::string(UpdateRig&)> error;
    std::vector<std::string> seq;
    std::vector<std::string> logs;
    bool cache_removed;
    UpdatePhase phase_after;
  };
  auto no_update = [](UpdateRig&) { return std::string("no update ready"); };
  const Row rows[] = {
      {"nothing known", [](UpdateRig&) {}, no_update, {}, {}, false, UpdatePhase::Idle},
      {"an update without its file",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         r.manager().edit_state([](upd::UpdateState& s) { s.ready_file.reset(); });
       },
       no_update,
       {},
       {},
       false,
       UpdatePhase::Ready},
      {"a file without its update",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         r.manager().edit_state([](upd::UpdateState& s) { s.update.reset(); });
       },
       no_update,
       {},
       {},
       false,
       UpdatePhase::Ready},
      {"the file cannot be read",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         r.manager().edit_state(
             [&](upd::UpdateState& s) { s.ready_file = r.updates() / "norvu-gone.update"; });
       },
       [](UpdateRig& r) {
         // The expected error carries the missing file's path and the system's error text.
         return "cannot read " + (r.updates() / "norvu-gone.update").string() +
                ": No such file or directory";
       },
       {},
       {},
       false,
       UpdatePhase::Ready},
      {"the file fails its signature",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         write_file(r.cached("2.2.5404"), "tampered");
       },
       [](UpdateRig&) { return std::string("signature"); },
       {"event update-state idle"},
       {"error [UPDATE] signature check failed for the cached file \u2014 removed"},
       true,
       UpdatePhase::Idle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UpdateRig r;
    r.f.state.workspace_path.set("/ws");
    row.before(r);
    // Taken after the row's setup, so rows that cached nothing expect no updates directory either
    // way.
    const bool cached_before = fs::exists(r.updates());
    auto applied = r.manager().apply_update(r.app());
    ASSERT_FALSE(applied.status.ok());
    EXPECT_EQ(applied.status.error(), row.error(r));
    EXPECT_FALSE(applied.engine_start_requested);
    EXPECT_EQ(r.seq.get(), row.seq);
    EXPECT_EQ(r.update_logs(), row.logs);
    EXPECT_EQ(fs::exists(r.updates()), cached_before && !row.cache_removed);
    EXPECT_EQ(r.manager().snapshot().phase, row.phase_after);
    EXPECT_FALSE(r.manager().snapshot().installing);
  }
}

// After a bad signature the update record is dropped while ready_file keeps its name; the missing
// record alone is enough for the next call to answer "no update ready".
TEST(ApplyUpdate, AfterABadSignatureTheUpdateIsForgottenAndTheNextCallHasNothingReady) {
  UpdateRig r;
  r.make_ready("2.2.5404", kPackage);
  write_file(r.cached("2.2.5404"), "tampered");
  ASSERT_EQ(r.manager().apply_update(r.app()).status.error(), "signature");
  const auto s = r.manager().snapshot();
  EXPECT_FALSE(s.update.has_value());
  EXPECT_EQ(s.ready_file, r.cached("2.2.5404")) << "the file's name stays, the file is gone";
  EXPECT_EQ(r.manager().apply_update(r.app()).status.error(), "no update ready");
}

// Without a workspace path the engine is still stopped once, but nothing is spawned and no engine
// start is reported.
TEST(ApplyUpdate, WithoutAWorkspaceNoEngineStartIsRequested) {
  UpdateRig r;
  r.make_ready("2.2.5404", kPackage);
  auto applied = r.manager().apply_update(r.app());
  EXPECT_FALSE(applied.engine_start_requested);
  EXPECT_EQ(r.seq.count("stop"), 1u);
  for (const auto& item : r.seq.get()) EXPECT_EQ(item.rfind("spawn", 0), std::string::npos);
}

TEST(ApplyUpdate, TwoInstallsAtOnceGiveOneInstallAndOneError) {
  UpdateRig r;
  r.make_ready("2.2.5404", kPackage);
  r.f.state.workspace_path.set("/ws");
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  std::optional<upd::ApplyOutcome> second;
  // The first install is under way (its installer starting) when the second call comes.
  r.installer->on_start = [&] {
    std::thread([&] {
      auto outcome = r.manager().apply_update(r.app());
      std::lock_guard l(mu);
      second = std::move(outcome);
      second_done = true;
      cv.notify_all();
    }).detach();
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return second_done; }));
  };
  auto first = r.manager().apply_update(r.app());
  EXPECT_EQ(first.status.error(), "the installer cannot start");
  std::lock_guard l(mu);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status.error(), "an update is being installed already");
  // The second call is refused with another_install set and touches nothing: install, stop and
  // spawn each appear once.
  EXPECT_TRUE(second->another_install);
  EXPECT_EQ(r.seq.count("install 2.2.5404"), 1u);
  EXPECT_EQ(r.seq.count("stop"), 1u);
  EXPECT_EQ(r.seq.count("spawn /ws"), 1u);
}

// --- the start-up routine ---------------------------------------------------------------------

struct Startup {
  // The main window is visible and the workspace set, so each run can show the overlay and restart
  // the engine in /ws.
  UpdateRig r;
  std::string signature;
  Startup() {
    r.f.shell.windows["main"].visible = true;
    r.f.state.workspace_path.set("/ws");
  }
  // The cached version and what the endpoint offers.
  void cache(const std::string& version, const std::string& bytes = kPackage) {
    write_file(r.cached(version), bytes);
  }
  // Keeps the signature returned by serve for the offered version.
  void offer(const std::string& version) { signature = r.serve(version, kPackage); }
  // The attempt marker lives in the updates directory and is named after the version it records.
  fs::path marker(const std::string& version) const { return r.updates() / ("attempt-" + version); }
  // The routine, and the check it may start as it ends.
  void run() {
    // join_threads also waits for the check the routine may start as it ends.
    r.manager().startup_update_task(r.app(), "/ws");
    r.join_threads();
  }
  std::size_t engine_starts() const { return r.seq.count("spawn /ws"); }
  bool installed() const { return r.seq.count("install 2.2.5404") == 1; }
};

// A marker younger than 86400 s skips the install; exactly 86400 s or a time in the future tries
// again. The engine is started once either way.
TEST(StartupInstall, TheMarkerAgeDecidesWhetherToTryAgain) {
  struct Row {
    const char* what;
    std::optional<std::chrono::seconds> age;  // none: no marker
    bool attempted;
  } rows[] = {
      {"no marker", std::nullopt, true},
      {"tried 86399 s ago", 86399s, false},
      {"tried 86400 s ago", 86400s, true},
      {"a marker from the future", -100s, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Startup s;
    s.cache("2.2.5404");
    s.offer("2.2.5404");
    if (row.age) {
      write_file(s.marker("2.2.5404"), "2.2.5404");
      set_mtime(s.marker("2.2.5404"), s.r.clock.system_now() - *row.age);
    }
    s.run();
    EXPECT_EQ(s.installed(), row.attempted);
    EXPECT_EQ(s.engine_starts(), 1u) << "exactly one engine start, also after a failed install";
    const auto st = s.r.manager().snapshot();
    EXPECT_EQ(st.phase, UpdatePhase::Ready);
    EXPECT_TRUE(st.update.has_value());
    EXPECT_EQ(st.ready_file, s.r.cached("2.2.5404"));
    EXPECT_FALSE(s.r.manager().check_running());
    const auto& main = s.r.f.shell.windows["main"];
    if (row.attempted) {
      EXPECT_EQ(read_file(s.marker("2.2.5404")), "2.2.5404");
      // The marker is rewritten before the 800 ms pause and the 1200 ms and 500 ms pauses of the
      // install, so on the fake clock its time is now minus 2500 ms.
      EXPECT_EQ(mtime_of(s.marker("2.2.5404")), s.r.clock.system_now() - 800ms - 1200ms - 500ms)
          << "the marker holds the time of the attempt";
      // The overlay script, then a reload once the failed install has restarted the engine.
      ASSERT_EQ(main.scripts.size(), 2u);
      EXPECT_EQ(main.scripts[0], upd::overlay_script("Updating norvu to 2.2.5404\u2026"));
      EXPECT_EQ(main.scripts[1], "window.location.reload()");
      const auto seq = s.r.seq.get();
      ASSERT_GE(seq.size(), 3u);
      EXPECT_EQ(seq[0], "sleep 800");
      EXPECT_EQ(seq[1], "event update-state applying");
      EXPECT_EQ(s.r.update_logs().back(), kFailed + "the installer cannot start");
    } else {
      // A skipped install leaves the window alone and only announces the ready phase.
      EXPECT_TRUE(main.scripts.empty());
      EXPECT_EQ(s.r.phases(), std::vector<std::string>{"ready"});
      EXPECT_EQ(s.r.update_logs(),
                std::vector<std::string>{"info [UPDATE] v2.2.5404 was tried at start recently "
                                         "\u2014 leaving it ready instead"});
    }
  }
}

// A cached 2.2.5403 goes with its marker without any manifest request; a cached version the
// manifest no longer offers is either removed (another version offered) or kept with a log line
// (nothing offered, endpoint unreachable), and an empty cached version gets no line. Every row
// only starts the engine.
TEST(StartupInstall, WhatIsCachedAgainstWhatRunsAndWhatIsOffered) {
  struct Row {
    const char* what;
    std::function<void(Startup&)> before;
    bool cache_kept;
    std::vector<std::string> logs;
    std::size_t manifest_requests;
  };
  const Row rows[] = {
      {"nothing cached", [](Startup& s) { s.offer("2.2.5404"); }, false, {}, 0},
      {"the running version cached: its cache and marker go",
       [](Startup& s) {
         s.cache("2.2.5403");
         write_file(s.marker("2.2.5403"), "2.2.5403");
         s.offer("2.2.5404");
       },
       false,
       {},
       0},
      {"another version offered: the cache goes",
       [](Startup& s) {
         s.cache("2.2.5404");
         s.offer("2.2.5500");
       },
       false,
       {},
       1},
      {"nothing offered",
       [](Startup& s) {
         s.cache("2.2.5404");
         s.r.serve_nothing();
       },
       true,
       {"info [UPDATE] cached v2.2.5404 not offered now \u2014 starting normally"},
       1},
      {"the endpoint down",
       [](Startup& s) {
         s.cache("2.2.5404");
         // Port 1 refuses, and the rig's server is never asked, so this row counts zero manifest
         // requests.
         s.r.f.context.plugins["updater"]["endpoints"] = {"http://127.0.0.1:1/update.json"};
       },
       true,
       {"info [UPDATE] cached v2.2.5404 not offered now \u2014 starting normally"},
       0},
      {"an empty cached version that is not offered: no line",
       [](Startup& s) {
         s.cache("");
         s.r.serve_nothing();
       },
       true,
       {},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Startup s;
    // The routine alone: with the window hidden no on-show check follows it.
    s.r.f.shell.windows["main"].visible = false;
    row.before(s);
    s.run();
    EXPECT_EQ(fs::exists(s.r.updates()), row.cache_kept);
    EXPECT_EQ(s.r.update_logs(), row.logs);
    EXPECT_EQ(s.r.server.requests_for("/update.json").size(), row.manifest_requests);
    EXPECT_EQ(s.r.seq.get(), std::vector<std::string>{"spawn /ws"});
    EXPECT_TRUE(s.r.f.shell.events.empty());
    EXPECT_FALSE(s.r.manager().check_running());
  }
}

// With no main window there is no overlay, but the 800 ms pause still comes first and the install
// still runs.
TEST(StartupInstall, WithoutAMainWindowThereIsNoOverlayButTheSamePause) {
  Startup s;
  s.r.f.shell.windows.erase("main");
  s.cache("2.2.5404");
  s.offer("2.2.5404");
  s.run();
  EXPECT_TRUE(s.installed());
  EXPECT_EQ(s.r.seq.get().front(), "sleep 800");
}

TEST(StartupInstall, TheOverlaySpeaksTheUsersLanguage) {
  Startup s;
  // With ko_KR as the user's language, the overlay carries the Korean text from the expected
  // script.
  s.r.languages = {"ko_KR"};
  s.cache("2.2.5404");
  s.offer("2.2.5404");
  s.run();
  ASSERT_FALSE(s.r.f.shell.windows["main"].scripts.empty());
  EXPECT_EQ(s.r.f.shell.windows["main"].scripts[0],
            upd::overlay_script("norvu 를 새 버전 2.2.5404 으로 바꾸는 중\u2026"));
}

// Holding the guard makes the on-show check end without a request and without setting last_check,
// so the routine runs that check when it ends: two manifest requests. An hour later on the fake
// clock a show checks again.
TEST(StartupInstall, TheFirstShowsCheckDoesNotRunBesideTheStartUpRoutine) {
  Startup s;
  s.cache("2.2.5404");
  s.offer("2.2.5404");
  // As start-up does it: the guard is held before the window is first shown.
  s.r.manager().hold_checks_for_startup();
  s.r.manager().check_updates_on_show(s.r.app());
  s.r.join_threads();
  EXPECT_TRUE(s.r.server.requests().empty()) << "the on-show run ended at once";
  EXPECT_FALSE(s.r.manager().snapshot().last_check.has_value()) << "so a later show checks";

  s.run();
  EXPECT_TRUE(s.installed());
  EXPECT_FALSE(s.r.manager().check_running());
  s.r.join_threads();
  EXPECT_EQ(s.r.server.requests_for("/update.json").size(), 2u)
      << "the routine's own question, then the check the first show missed";
  s.r.clock.advance(3600s);
  s.r.manager().check_updates_on_show(s.r.app());
  s.r.join_threads();
  EXPECT_EQ(s.r.server.requests_for("/update.json").size(), 3u) << "checks run again afterwards";
}

TEST(StartupInstall, TheCheckTheFirstShowMissedRunsOnceAsSoonAsTheRoutineEnds) {
  // The window shown, nothing to install; on the fake clock, the periodic check's first minute
  // cannot pass until the test lets it.
  const struct {
    const char* what;
    bool shown;
    std::size_t checks_before_the_minute;
  } rows[] = {
      {"main window shown", true, 1},
      {"main window hidden (a launch with an app link)", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Startup s;
    s.r.f.shell.windows["main"].visible = row.shown;
    s.r.serve_nothing();
    std::mutex mu;
    std::condition_variable cv;
    bool minute_may_pass = false;
    s.r.set_on_sleep([&](milliseconds d) {
      if (d != milliseconds(60000)) throw std::runtime_error("the loop's second sleep");
      std::unique_lock l(mu);
      cv.wait(l, [&] { return minute_may_pass; });
    });

    // As start-up does it: the guard for the routine, the first show, the periodic loop.
    s.r.manager().hold_checks_for_startup();
    if (row.shown) s.r.manager().check_updates_on_show(s.r.app());
    s.r.join_threads();
    ASSERT_TRUE(s.r.server.requests().empty()) << "the first show's check was turned away";
    std::thread loop([&] {
      try {
        s.r.manager().update_check_loop(s.r.app());
      } catch (const std::runtime_error&) {
      }
    });
    s.run();
    s.r.join_threads();
    EXPECT_EQ(s.engine_starts(), 1u);
    // The periodic loop is still in its first minute: any check so far is the on-show one.
    EXPECT_EQ(s.r.server.requests_for("/update.json").size(), row.checks_before_the_minute);
    EXPECT_EQ(s.r.manager().snapshot().last_check.has_value(), row.shown);
    if (row.shown) {
      // The window shown again within the hour: no second on-show check.
      s.r.manager().check_updates_on_show(s.r.app());
      s.r.join_threads();
      EXPECT_EQ(s.r.server.requests_for("/update.json").size(), 1u);
    }

    {
      std::lock_guard l(mu);
      minute_may_pass = true;
    }
    cv.notify_all();
    loop.join();
    // Releasing the minute adds exactly the periodic check's request.
    EXPECT_EQ(s.r.server.requests_for("/update.json").size(), 1 + row.checks_before_the_minute)
        << "then the periodic check";
  }
}

TEST(StartupInstall, AStartUpRoutineThatFindsARunWaitsForIt) {
  Startup s;
  s.cache("2.2.5404");
  s.offer("2.2.5404");
  // The held manifest reply keeps check_and_download_update inside its run, holding the check
  // guard, until release_held.
  UpdateReply held{.body = "{}", .content_type = "application/json"};
  held.hold = true;
  s.r.server.route("/update.json", held);
  std::thread run([&] { s.r.manager().check_and_download_update(s.r.app()); });
  ASSERT_TRUE(poll_until([&] { return !s.r.server.requests().empty(); }, 10s));
  // After 300 ms the routine has recorded nothing, because it waits for the running check to give
  // up the guard.
  std::thread startup([&] { s.run(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(s.r.seq.get().empty()) << "the routine waits while the run holds the guard";
  // The real offer is routed before the release, so the routine's own manifest question finds
  // 2.2.5404 offered and installs it once, with one engine start.
  s.offer("2.2.5404");
  s.r.server.release_held();
  run.join();
  startup.join();
  EXPECT_TRUE(s.installed());
  EXPECT_EQ(s.engine_starts(), 1u);
}

}  // namespace
}  // namespace norvu_test
