// The update manager in the running program (the test build whose update endpoint, key and trust
// come from the environment), against a loopback update server over TLS with a CA made at test
// time, packages signed at test time with the minisign tool, the stand-in engine, and a private
// session bus whose notification service records the notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/desktop_tools.h"
#include "support/e2e_harness.h"
#include "support/fake_notifications.h"
#include "support/release_kit.h"
#include "support/update_server.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

// The page's side: every update event with its arrival number, reported until the engine takes
// it (the engine is stopped and started again around an install).
constexpr const char* kPagePrelude = R"JS(
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
async function tell(name, value) {
  for (let i = 0; i < 600; ++i) {
    try {
      const r = await fetch('/__test/result', {method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({name: name, value: value, page: location.href})});
      if (r.ok) return;
    } catch (e) {}
    await sleep(100);
  }
}
let arrived = 0;
for (const name of ['update-state', 'update-applying']) {
  listen(name, (payload) => tell('update-event', {n: arrived++, event: name, payload: payload}));
}
)JS";

class UpdateRelease {
 public:
  UpdateRelease() : certs_(make_test_certificates(dir_.path())), server_(certs_) {}

  // The release of 2.2.5404: its manifest and its package, signed by the release key.
  void publish(const std::string& package, bool hold_package = false) {
    package_ = package;
    const std::string url = server_.url("/norvu-2.2.5404.update");
    UpdateReply manifest;
    manifest.content_type = "application/json";
    manifest.body = release_manifest("2.2.5404", url, kit_.sign_release(package, "2.2.5404"),
                                     {{"critical", false}, {"notes", {{"en", "Faster start"}}}})
                        .dump();
    server_.route("/update.json", manifest);
    UpdateReply p;
    p.body = package;
    p.hold = hold_package;
    server_.route("/norvu-2.2.5404.update", p);
  }

  EnvEntries env() const {
    return {{"NORVU_TEST_UPDATE_ENDPOINT", server_.url("/update.json")},
            {"NORVU_TEST_UPDATE_PUBKEY", kit_.pubkey()},
            {"NORVU_TEST_UPDATE_CA", certs_.ca.string()},
            {"NORVU_UPDATE_CHANNEL", "beta"},
            {"LANGUAGE", "en"}};
  }

  UpdateServer& server() { return server_; }
  const std::string& package() const { return package_; }

 private:
  ScratchDir dir_{"norvu-release-e2e"};
  ReleaseKit kit_;
  TestCertificates certs_;
  UpdateServer server_;
  std::string package_;
};

// The update events the page reported, in the order the page heard them.
std::vector<Json> update_events(const NorvuProcess& norvu) {
  std::vector<Json> out;
  for (const auto& r : norvu.engine().results_named("update-event")) out.push_back(r["value"]);
  std::sort(out.begin(), out.end(),
            [](const Json& a, const Json& b) { return a["n"].get<int>() < b["n"].get<int>(); });
  return out;
}
std::vector<std::string> event_names(const NorvuProcess& norvu) {
  std::vector<std::string> out;
  for (const auto& e : update_events(norvu)) {
    out.push_back(e["event"] == "update-state" ? "state:" + e["payload"]["phase"].get<std::string>()
                                               : "applying:" + e["payload"].get<std::string>());
  }
  return out;
}

// The events from the install on: the first show's check runs as soon as the start-up routine
// ends, beside the engine's start, so the page hears as much of that check as it was loaded for,
// the downloading and ready phases or their end or nothing, never anything else.
std::vector<std::string> install_event_names(const NorvuProcess& norvu) {
  std::vector<std::string> names = event_names(norvu);
  const auto install = std::find(names.begin(), names.end(), "state:applying");
  const std::vector<std::string> check(names.begin(), install);
  const std::vector<std::string> whole_check = {"state:downloading", "state:ready"};
  EXPECT_TRUE(check.size() <= 2 &&
              std::equal(check.begin(), check.end(), whole_check.end() - check.size()))
      << "the check's events as the page heard them: " << ::testing::PrintToString(check);
  return std::vector<std::string>(install, names.end());
}

fs::path cached_update(const NorvuProcess& norvu) {
  return norvu.data_home() / "com.norvu.desktop" / "updates" / "norvu-2.2.5404.update";
}

TEST(UpdateEndToEnd, ABackgroundDownloadIsToldToThePagesAndNoticedWhileTheWindowIsHidden) {
  UpdateRelease release;
  release.publish("#!/bin/sh\necho installing 2.2.5404\n", /*hold_package=*/true);
  FakeNotifications bus;
  EnvEntries env = release.env();
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // An autostart launch: the window stays hidden and no start-up step runs, so the page listens
  // before anything is checked.
  NorvuProcess norvu({.binary = NORVU_TEST_PROGRAM,
                      .args = {"--autostart"},
                      .env = env,
                      .control = EngineControl().script(std::string(kPagePrelude) +
                                                        "report('listening', true);")});
  ASSERT_TRUE(norvu.engine().wait_result("listening", 90s)) << "the engine page never listened";
  EXPECT_TRUE(release.server().requests().empty());

  // A later launch shows the window, and the first show checks.
  ASSERT_EQ(norvu.run_again({}, 30s), std::optional<int>(0));
  ASSERT_TRUE(poll_until(
      [&] { return !release.server().requests_for("/norvu-2.2.5404.update").empty(); }, 30s))
      << "the package was never asked for";

  // The user closes the window while the package comes in.
  std::vector<std::string> windows;
  ASSERT_TRUE(
      poll_until([&] { return !(windows = visible_windows(norvu.pid(), "norvu")).empty(); }, 20s));
  for (const auto& w : windows) ASSERT_TRUE(send_close(w));
  ASSERT_TRUE(poll_until(
      [&] {
        auto v = norvu.last_visibility("main");
        return v && (*v)["visible"] == false;
      },
      20s));
  release.server().release_held();

  ASSERT_TRUE(poll_until([&] { return event_names(norvu).size() >= 2; }, 60s)) << norvu.log_text();
  EXPECT_EQ(event_names(norvu), (std::vector<std::string>{"state:downloading", "state:ready"}));
  EXPECT_EQ(update_events(norvu)[1]["payload"].dump(),
            R"({"phase":"ready","version":"2.2.5404","current":"2.2.5403",)"
            R"("notes":"Faster start","critical":false,"hidden":false})");
  EXPECT_EQ(read_file(cached_update(norvu)), release.package());
  // Both exchanges, TLS included, ran in the HTTP helper: libcurl and the TLS libraries it pulls in
  // never entered the program's own process.
  const std::string maps = read_file(fs::path("/proc") / std::to_string(norvu.pid()) / "maps");
  ASSERT_NE(maps.find("libgtk-3"), std::string::npos) << "the program's maps cannot be read";
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;

  ASSERT_TRUE(bus.wait_notices(1, 20s)) << "no notice was shown";
  const auto notices = bus.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].summary, "norvu");
  EXPECT_EQ(notices[0].body,
            "norvu 2.2.5404 is ready. It will be applied the next time you start norvu.");

  for (const char* path : {"/update.json", "/norvu-2.2.5404.update"}) {
    const auto requests = release.server().requests_for(path);
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_EQ(requests[0].header("X-Norvu-Channel"), "beta") << path;
  }
  EXPECT_TRUE(norvu.wait_log(R"(\[UPDATE\] v2\.2\.5404 ready: .*norvu-2\.2\.5404\.update)", 5s));
}

// The page: the update in (through the first show's check, which runs as soon as the start-up
// routine ends, or the check on request), the install asked while the engine is busy (the
// engine's answer comes back), then again once the engine is idle.
constexpr const char* kApplyScript = R"JS(
let status = await invoke('update_check_now');
while (status.phase !== 'ready') {
  await sleep(100);
  status = await invoke('update_status');
}
await tell('checked', status);
await tell('busy-reply', await invoke('update_apply', {force: false}));
while ((await (await fetch('/api/v2/system/busy')).json()).busy) await sleep(100);
await tell('apply-called', true);
await tell('apply-reply', await invoke('update_apply', {force: false}));
)JS";

TEST(UpdateEndToEnd, AnInstallStopsTheEngineStartsTheSignedInstallerAndTheProgramEnds) {
  UpdateRelease release;
  release.publish(read_file(NORVU_TEST_INSTALLER));
  EnvEntries env = release.env();
  ScratchDir out{"norvu-installer-record"};
  const fs::path record = out.path() / "installer.json";
  env.emplace_back("NORVU_TEST_INSTALLER_RECORD", record.string());
  auto control = [](bool busy) {
    EngineReply answer;
    answer.body = busy ? R"({"busy":true,"items":[{"id":"job-1"}]})" : R"({"busy":false})";
    answer.content_type = "application/json";
    return EngineControl()
        .reply("/api/v2/system/busy", answer)
        .script(std::string(kPagePrelude) + kApplyScript);
  };
  NorvuProcess norvu({.binary = NORVU_TEST_PROGRAM, .env = env, .control = control(/*busy=*/true)});

  auto checked = norvu.engine().wait_result("checked", 120s);
  ASSERT_TRUE(checked) << norvu.log_text();
  EXPECT_EQ((*checked)["value"]["phase"], "ready");
  auto busy = norvu.engine().wait_result("busy-reply", 30s);
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["value"].dump(), R"({"busy":true,"items":[{"id":"job-1"}]})");
  EXPECT_FALSE(norvu.engine().wait_result("apply-called", 1s)) << "the busy engine held it off";
  EXPECT_TRUE(norvu.running());

  norvu.set_control(control(/*busy=*/false));
  ASSERT_TRUE(norvu.engine().wait_result("apply-called", 30s));
  EXPECT_EQ(norvu.wait_exit(60s), std::optional<int>(0)) << "the install ends the program with 0";

  ASSERT_TRUE(poll_until([&] { return fs::exists(record); }, 30s)) << "the installer never ran";
  const Json ran = Json::parse(read_file(record));
  EXPECT_EQ(ran["starter_ended"], true) << "it went on only after the program had ended";
  const auto args = ran["args"].get<std::vector<std::string>>();
  EXPECT_EQ(args,
            (std::vector<std::string>{"--wait-pid", std::to_string(norvu.pid()), "--app",
                                      fs::canonical(NORVU_TEST_PROGRAM).string(), "--from-version",
                                      "2.2.5403", "--to-version", "2.2.5404"}));

  // applying, then update-applying, then (at least 1.2 s later) the engine asked to shut down.
  EXPECT_EQ(install_event_names(norvu),
            (std::vector<std::string>{"state:applying", "applying:2.2.5404"}));
  const auto told = norvu.engine().results_named("update-event");
  const auto shutdown = norvu.engine().requests_for("/api/v2/system/shutdown");
  ASSERT_EQ(shutdown.size(), 1u);
  for (const auto& r : told) {
    EXPECT_LT(r["time_ms"].get<int64_t>(), shutdown[0]["time_ms"].get<int64_t>());
  }
  EXPECT_TRUE(norvu.engine().results_named("apply-reply").empty()) << "the call never returns";
  EXPECT_TRUE(norvu.wait_log(R"(\[UPDATE\] installing v2\.2\.5404)", 5s));
}

constexpr const char* kForceScript = R"JS(
let status = await invoke('update_check_now');
while (status.phase !== 'ready') {
  await sleep(100);
  status = await invoke('update_status');
}
await tell('checked', status);
await tell('apply-called', true);
try {
  await invoke('update_apply', {force: true});
  await tell('apply-reply', 'installed');
} catch (e) {
  await tell('apply-reply', String(e));
}
)JS";

TEST(UpdateEndToEnd, AnInstallerThatCannotStartBringsTheEngineBackOnce) {
  UpdateRelease release;
  // Signed, but no program: the system refuses to start it.
  release.publish("not an installer\n");
  const std::string listen_only = std::string(kPagePrelude) + "report('listening', true);";
  NorvuProcess norvu({.binary = NORVU_TEST_PROGRAM,
                      .env = release.env(),
                      .control = EngineControl().script(std::string(kPagePrelude) + kForceScript)});
  ASSERT_TRUE(norvu.engine().wait_result("apply-called", 120s)) << norvu.log_text();
  // The page that the restarted engine serves must not install again.
  norvu.set_control(EngineControl().script(listen_only));

  auto reply = norvu.engine().wait_result("apply-reply", 60s);
  ASSERT_TRUE(reply) << norvu.log_text();
  EXPECT_NE((*reply)["value"].get<std::string>().find("installer"), std::string::npos)
      << (*reply)["value"];
  ASSERT_TRUE(norvu.engine().wait_start(2, 60s)) << "the engine was not started again";
  ASSERT_TRUE(norvu.engine().wait_result("listening", 60s)) << "the new engine's page";
  // The second engine runs, and no third start follows.
  EXPECT_TRUE(norvu.wait_log(R"(\[UPDATE\] install failed, restarting the engine: )", 5s));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(norvu.engine_starts(), 2u);
  EXPECT_TRUE(norvu.running());
  EXPECT_EQ(install_event_names(norvu),
            (std::vector<std::string>{"state:applying", "applying:2.2.5404", "state:ready"}));
  EXPECT_TRUE(fs::exists(cached_update(norvu))) << "the update stays for another try";
}

}  // namespace
}  // namespace norvu_test
