// The background check and download against a loopback update server: what a run asks, logs,
// tells and leaves in the cache from each starting point; one run at a time; the on-show and
// periodic triggers; a stalled download that ends.
#include <gtest/gtest.h>

#include "update_rig.h"

namespace norvu_test {
namespace {

using namespace std::chrono_literals;

const std::string kPackage = "#!/bin/sh\necho the 2.2.5404 installer\n";
const std::string kNewer = "#!/bin/sh\necho the 2.2.5500 installer\n";

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  // Sorting keeps the comparison independent of listing order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string available(const std::string& v) {
  return "info [UPDATE] v" + v + " available \u2014 downloading in the background";
}

TEST(UpdateCheck, AnOfferIsDownloadedVerifiedSavedAndAnnounced) {
  UpdateRig r;
  // The channel variable is set so the test can check that both requests carry the header.
  r.env["NORVU_UPDATE_CHANNEL"] = "beta";
  r.serve("2.2.5404", kPackage, {{"critical", false}, {"notes", {{"en", "Faster"}}}});
  r.manager().check_and_download_update(r.app());

  // A successful run logs exactly two lines: "available" and then "ready" with the cached path.
  EXPECT_EQ(r.update_logs(), (std::vector<std::string>{
                                 available("2.2.5404"),
                                 "info [UPDATE] v2.2.5404 ready: " + r.cached("2.2.5404").string(),
                             }));
  const auto states = r.f.shell.events_named("update-state");
  ASSERT_EQ(states.size(), 2u);
  // The first event reports the offer, including this build's current version and the manifest's
  // notes and critical flag.
  EXPECT_EQ(states[0].payload.dump(),
            R"({"phase":"downloading","version":"2.2.5404","current":"2.2.5403",)"
            R"("notes":"Faster","critical":false,"hidden":false})");
  EXPECT_EQ(states[1].payload["phase"], "ready");
  EXPECT_EQ(files_in(r.updates()), std::vector<std::string>{"norvu-2.2.5404.update"});
  EXPECT_EQ(read_file(r.cached("2.2.5404")), kPackage);
  const auto s = r.manager().snapshot();
  EXPECT_EQ(s.ready_file, r.cached("2.2.5404"));
  EXPECT_EQ(r.f.shell.notices.size(), 1u);
  EXPECT_FALSE(r.manager().check_running());
  // The manifest and the package are each requested exactly once, and both requests carry the
  // channel header.
  for (const char* path : {"/update.json", "/norvu-2.2.5404.update"}) {
    const auto reqs = r.server.requests_for(path);
    ASSERT_EQ(reqs.size(), 1u) << path;
    EXPECT_EQ(reqs[0].header("X-Norvu-Channel"), "beta") << path;
  }
}

// One run from a starting state: the phases it tells, its log lines, whether the package was
// fetched, and what the cache holds afterwards.
TEST(UpdateCheck, EachStartingPointEndsAsItShould) {
  struct Row {
    const char* what;
    std::function<void(UpdateRig&)> before;
    std::vector<std::string> phases;
    std::function<std::vector<std::string>(UpdateRig&)> logs;
    std::size_t package_requests;
    std::vector<std::string> files;
    std::optional<std::string> version_after;
    UpdatePhase phase_after;
  };
  // The rows cover a reused cached copy, an update already ready, a newer offer, a tampered cache,
  // download, signature and save failures, a failed check, and a waiting install. A newer offer
  // clears the whole cache, including the older attempt and .part files.
  const Row rows[] = {
      {"idle with a valid cached copy: reused, nothing fetched, the cache untouched",
       [](UpdateRig& r) {
         r.serve("2.2.5404", kPackage);
         write_file(r.cached("2.2.5404"), kPackage);
         // This attempt file is kept, together with the cached copy, when that copy is reused.
         write_file(r.updates() / "attempt-2.2.5404", "2.2.5404");
       },
       {"ready"},
       [](UpdateRig& r) {
         return std::vector<std::string>{
             available("2.2.5404"),
             "info [UPDATE] v2.2.5404 already downloaded: " + r.cached("2.2.5404").string()};
       },
       0,
       {"attempt-2.2.5404", "norvu-2.2.5404.update"},
       "2.2.5404",
       UpdatePhase::Ready},
      {"ready with the offered version: nothing at all",
       [](UpdateRig& r) {
         r.serve("2.2.5404", kPackage);
         r.make_ready("2.2.5404", kPackage);
       },
       {},
       [](UpdateRig&) { return std::vector<std::string>{}; },
       0,
       {"norvu-2.2.5404.update"},
       "2.2.5404",
       UpdatePhase::Ready},
      {"ready, and a newer version offered: the whole cache replaced",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         write_file(r.updates() / "attempt-2.2.5404", "2.2.5404");
         write_file(r.updates() / "norvu-2.2.5403.part", "old");
         r.serve("2.2.5500", kNewer);
       },
       {"downloading", "ready"},
       [](UpdateRig& r) {
         return std::vector<std::string>{available("2.2.5500"), "info [UPDATE] v2.2.5500 ready: " +
                                                                    r.cached("2.2.5500").string()};
       },
       1,
       {"norvu-2.2.5500.update"},
       "2.2.5500",
       UpdatePhase::Ready},
      {"ready, and nothing offered: stays ready",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         r.serve_nothing();
       },
       {},
       [](UpdateRig&) { return std::vector<std::string>{}; },
       0,
       {"norvu-2.2.5404.update"},
       "2.2.5404",
       UpdatePhase::Ready},
      {"a cached copy whose signature fails: fetched again, silently",
       [](UpdateRig& r) {
         r.serve("2.2.5404", kPackage);
         // The cached copy fails its signature. The run downloads again and logs only the usual
         // two lines.
         write_file(r.cached("2.2.5404"), "tampered");
       },
       {"downloading", "ready"},
       [](UpdateRig& r) {
         return std::vector<std::string>{available("2.2.5404"), "info [UPDATE] v2.2.5404 ready: " +
                                                                    r.cached("2.2.5404").string()};
       },
       1,
       {"norvu-2.2.5404.update"},
       "2.2.5404",
       UpdatePhase::Ready},
      {"the package answers 404",
       [](UpdateRig& r) {
         r.serve("2.2.5404", kPackage);
         r.server.route("/norvu-2.2.5404.update", UpdateReply{.status = 404, .body = "gone"});
       },
       {"downloading", "idle"},
       [](UpdateRig& r) {
         return std::vector<std::string>{
             available("2.2.5404"),
             "warn [UPDATE] download failed (will retry on the next check): " +
                 r.server.url("/norvu-2.2.5404.update") + " answered HTTP 404"};
       },
       1,
       {},
       std::nullopt,
       UpdatePhase::Idle},
      {"the package is not the one signed: nothing kept",
       [](UpdateRig& r) {
         // The server sends "other bytes" in place of the signed package.
         r.serve("2.2.5404", kPackage, nullptr, "a", std::string("other bytes"));
       },
       {"downloading", "idle"},
       [](UpdateRig& r) {
         return std::vector<std::string>{
             available("2.2.5404"),
             "warn [UPDATE] download failed (will retry on the next check): the package from " +
                 r.server.url("/norvu-2.2.5404.update") +
                 " failed the signature check: bad signature: the data does not match the "
                 "signature"};
       },
       1,
       {},
       std::nullopt,
       UpdatePhase::Idle},
      {"the cache folder cannot be made",
       [](UpdateRig& r) {
         r.serve("2.2.5404", kPackage);
         // A file stands where the updates folder should go, so the folder cannot be created.
         write_file(r.updates(), "a file where the folder goes");
       },
       {"downloading", "idle"},
       [](UpdateRig&) {
         return std::vector<std::string>{available("2.2.5404"),
                                         "warn [UPDATE] could not save the downloaded update"};
       },
       0,
       {},
       std::nullopt,
       UpdatePhase::Idle},
      {"no local data folder",
       [](UpdateRig& r) {
         r.serve("2.2.5404", kPackage);
         r.app_data_known = false;
       },
       {"downloading", "idle"},
       [](UpdateRig&) {
         return std::vector<std::string>{available("2.2.5404"),
                                         "warn [UPDATE] could not save the downloaded update"};
       },
       0,
       {},
       std::nullopt,
       UpdatePhase::Idle},
      {"the check fails",
       [](UpdateRig& r) {
         r.server.route("/update.json", UpdateReply{.status = 500, .body = "down"});
       },
       {},
       [](UpdateRig& r) {
         return std::vector<std::string>{
             "warn [UPDATE] check failed: " + r.server.url("/update.json") + " answered HTTP 500"};
       },
       0,
       {},
       std::nullopt,
       UpdatePhase::Idle},
      {"an install waits for the engine: the run ends at once",
       [](UpdateRig& r) {
         r.serve("2.2.5404", kPackage);
         // The state is set to waiting before the run starts. The run then ends at once, with no
         // events and no logs.
         r.manager().edit_state([](upd::UpdateState& s) { s.phase = UpdatePhase::Waiting; });
       },
       {},
       [](UpdateRig&) { return std::vector<std::string>{}; },
       0,
       {},
       std::nullopt,
       UpdatePhase::Waiting},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UpdateRig r;
    row.before(r);
    // Notices from the setup are counted first, so only those added by this run are compared.
    const auto snoozed_notices = r.f.shell.notices.size();
    r.manager().check_and_download_update(r.app());
    EXPECT_EQ(r.phases(), row.phases);
    EXPECT_EQ(r.update_logs(), row.logs(r));
    std::size_t package_requests = 0;
    // Each request other than the manifest counts as one package request, since a bool adds 0 or
    // 1.
    for (const auto& q : r.server.requests()) package_requests += q.target != "/update.json";
    EXPECT_EQ(package_requests, row.package_requests);
    // Rows that expect no files skip the listing, because the updates folder may not exist.
    if (!row.files.empty()) {
      EXPECT_EQ(files_in(r.updates()), row.files);
    }
    const auto s = r.manager().snapshot();
    EXPECT_EQ(s.update ? std::optional<std::string>(s.update->version) : std::nullopt,
              row.version_after);
    EXPECT_EQ(s.phase, row.phase_after);
    EXPECT_TRUE(s.last_check.has_value());
    EXPECT_FALSE(r.manager().check_running());
    // A notice goes with every new "ready", and only then.
    const bool announced = !row.phases.empty() && row.phases.back() == "ready";
    EXPECT_EQ(r.f.shell.notices.size() - snoozed_notices, announced ? 1u : 0u);
  }
}

// The manifest that names the version is not signed; the signature's trusted comment is. An old
// installer, validly signed for its own release, served under a higher version's number is refused
// when it is downloaded and when a copy of it waits in the cache at start, and never runs.
TEST(UpdateCheck, ThePackageMustBeSignedForTheOfferedVersionAndPlatform) {
  const std::string old_installer = "#!/bin/sh\necho the 2.2.5000 installer\n";
  const std::string platform(upd::platform_key());
  const struct {
    const char* what;
    std::string comment;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"signed for the offered version and this platform", release_comment("2.2.9999"), ""},
      {"an old release replayed under a higher version", release_comment("2.2.5000"),
       "the signature is for version 2.2.5000, not 2.2.9999"},
      {"the tool's own comment, without the fields",
       "timestamp:1700000000\tfile:norvu-2.2.9999.update\thashed",
       "the signature names no version"},
      {"signed for another platform", release_comment("2.2.9999", "windows-x86_64"),
       "the signature is for platform windows-x86_64, not " + platform},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const bool accepted = row.refusal.empty();
    {
      // The background check downloads it.
      UpdateRig r;
      // The installer is served under 2.2.9999 with key "a" and the row's trusted comment, so the
      // row's comment alone decides acceptance.
      r.serve("2.2.9999", old_installer, nullptr, "a", std::nullopt, row.comment);
      r.manager().check_and_download_update(r.app());
      EXPECT_EQ(r.manager().snapshot().phase, accepted ? UpdatePhase::Ready : UpdatePhase::Idle);
      EXPECT_EQ(r.manager().snapshot().update.has_value(), accepted);
      if (accepted) {
        EXPECT_EQ(read_file(r.cached("2.2.9999")), old_installer);
      } else {
        EXPECT_EQ(files_in(r.updates()), std::vector<std::string>{}) << "nothing of it is kept";
        EXPECT_EQ(r.update_logs().back(),
                  "warn [UPDATE] download failed (will retry on the next check): the package "
                  "from " +
                      r.server.url("/norvu-2.2.9999.update") +
                      " failed the signature check: " + row.refusal);
      }
    }
    {
      // The same bytes and signature found in the cache at start.
      UpdateRig r;
      // The workspace path is set to "/ws", the same workspace the start-up task is given below.
      r.f.state.workspace_path.set("/ws");
      r.serve("2.2.9999", old_installer, nullptr, "a", std::nullopt, row.comment);
      write_file(r.cached("2.2.9999"), old_installer);
      // At start the cached copy is verified against the offer before it can be run.
      r.manager().startup_update_task(r.app(), "/ws");
      EXPECT_EQ(r.installer->started.size(), accepted ? 1u : 0u) << "run only when signed for it";
      // "spawn /ws" happens exactly once whether the installer runs or not.
      EXPECT_EQ(r.seq.count("spawn /ws"), 1u);
      if (!accepted) {
        // A refused cached copy takes the whole updates folder with it.
        EXPECT_FALSE(fs::exists(r.updates())) << "removed as for a bad signature";
        EXPECT_EQ(r.update_logs().back(),
                  "error [UPDATE] signature check failed for the cached file \u2014 removed");
        EXPECT_EQ(r.manager().snapshot().phase, UpdatePhase::Idle);
      }
    }
  }
}

TEST(UpdateCheck, AFailedDownloadForgetsTheVersionButKeepsItsNotesAndFlag) {
  UpdateRig r;
  r.serve("2.2.5404", kPackage, {{"critical", true}, {"notes", {{"en", "Fixes"}}}});
  r.server.route("/norvu-2.2.5404.update", UpdateReply{.status = 404, .body = "gone"});
  r.manager().check_and_download_update(r.app());
  // The version is cleared after the 404, while the notes and the critical flag from the manifest
  // remain in the status.
  EXPECT_EQ(r.manager().update_status(r.app()).to_json().dump(),
            R"({"phase":"idle","version":null,"current":"2.2.5403","notes":"Fixes",)"
            R"("critical":true,"hidden":false})");
}

TEST(UpdateCheck, OneRunAtATimeAndCheckNowAnswersAtOnceMeanwhile) {
  UpdateRig r;
  r.serve("2.2.5404", kPackage);
  UpdateReply held{.body = kPackage};
  held.hold = true;
  // The package reply is held, so the first run stays in its download until release_held is
  // called.
  r.server.route("/norvu-2.2.5404.update", held);

  std::thread first([&] { r.manager().check_and_download_update(r.app()); });
  ASSERT_TRUE(
      poll_until([&] { return !r.server.requests_for("/norvu-2.2.5404.update").empty(); }, 10s));
  const auto began = r.manager().snapshot().last_check;
  // Advancing one hour makes an on-show check due again.
  r.clock.advance(3600s);

  // The run's own started guard turns every other trigger away without a trace.
  r.manager().check_and_download_update(r.app());
  // check_now answers immediately with the running download's phase and version.
  const auto now = r.manager().update_check_now(r.app());
  EXPECT_EQ(now.phase, UpdatePhase::Downloading);
  EXPECT_EQ(now.version, "2.2.5404");
  r.manager().check_updates_on_show(r.app());  // due: an hour has passed since the run began
  // The on-show trigger still starts a thread. That thread is turned away, so last_check and the
  // manifest count stay unchanged.
  ASSERT_EQ(r.threads_started(), 1u);
  r.join_threads();
  EXPECT_EQ(r.manager().snapshot().last_check, began);
  EXPECT_EQ(r.server.requests_for("/update.json").size(), 1u);

  r.server.release_held();
  first.join();
  EXPECT_EQ(r.phases(), (std::vector<std::string>{"downloading", "ready"}));
  EXPECT_FALSE(r.manager().check_running());
}

TEST(UpdateCheck, AStalledDownloadEndsAndLetsTheNextRunGo) {
  UpdateRig r;
  r.serve("2.2.5404", kPackage);
  r.server.route("/norvu-2.2.5404.update", UpdateReply{.body = kPackage, .stall = true});
  const auto begin = std::chrono::steady_clock::now();
  r.manager().check_and_download_update(r.app());
  // The stalled download must end on its own within 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  EXPECT_EQ(r.phases(), (std::vector<std::string>{"downloading", "idle"}));
  EXPECT_FALSE(r.manager().check_running());
  // The aborted download leaves nothing behind in the cache.
  EXPECT_EQ(files_in(r.updates()), std::vector<std::string>{}) << "no partial file is left";
}

TEST(UpdateOnShow, DueBeforeAnyRunAndOnceAnHourHasPassedSinceTheLastBegan) {
  UpdateRig r;
  r.serve_nothing();
  auto& m = r.manager();
  m.check_updates_on_show(r.app());
  EXPECT_EQ(r.threads_started(), 1u) << "no run began yet";
  r.join_threads();
  ASSERT_EQ(r.server.requests_for("/update.json").size(), 1u);

  // At 3599 s the check is not due. One more second, reaching exactly 3600 s, makes it due.
  r.clock.advance(3599s);
  m.check_updates_on_show(r.app());
  EXPECT_EQ(r.threads_started(), 0u) << "3599 s after the last run began";
  r.clock.advance(1s);
  m.check_updates_on_show(r.app());
  EXPECT_EQ(r.threads_started(), 1u) << "3600 s after";
  r.join_threads();
  EXPECT_EQ(r.server.requests_for("/update.json").size(), 2u);

  // Without an updater service there is nothing to check.
  UpdateRig bare;
  // Without the http dependency, neither trigger starts a thread.
  bare.deps.http.reset();
  bare.manager().check_updates_on_show(bare.app());
  bare.manager().spawn_update_check_loop(bare.app());
  EXPECT_EQ(bare.threads_started(), 0u);
}

TEST(UpdateLoop, FirstAfterAMinuteThenFourHoursAfterEachRunEnds) {
  UpdateRig r;
  r.serve_nothing();
  struct Stop {};
  int sleeps = 0;
  r.set_on_sleep([&](milliseconds) {
    // The third sleep throws to end the loop.
    if (++sleeps == 3) throw Stop{};
  });
  EXPECT_THROW(r.manager().update_check_loop(r.app()), Stop);
  // 60000 ms is one minute and 14400000 ms is four hours. A check runs after each of the first two
  // sleeps, which gives the two manifest requests.
  EXPECT_EQ(r.seq.get(),
            (std::vector<std::string>{"sleep 60000", "sleep 14400000", "sleep 14400000"}));
  EXPECT_EQ(r.server.requests_for("/update.json").size(), 2u);
}

}  // namespace
}  // namespace norvu_test
