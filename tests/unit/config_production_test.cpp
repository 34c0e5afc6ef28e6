// The settings the shipped program runs with, read from the objects and builders the program itself
// uses (the update manager as main builds it, the process's supervisor, the command bodies' own
// setups), not from the fakes that the behaviour tests fill: a shipped value that changes fails
// here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app_windows/nrvapp.h"
#include "assist/assist.h"
#include "config/context.h"
#include "engine/supervisor.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "tool_packages/provision.h"
#include "update/manager.h"

namespace {

namespace fs = std::filesystem;
namespace nl = norvu_lib;
namespace upd = norvu_lib::update;
namespace sc = norvu_lib::sidecar;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An update manager over the dependencies main builds it with (main adds only the updater
// service).
struct ShippedManager {
  upd::Manager m{upd::default_deps()};
};

TEST(ShippedUpdateManager, SpeaksTheLanguageTheSystemPrefersAskedAnewEachTime) {
  ShippedManager shipped;
  norvu_test::FakeOs os;
  norvu_test::FakeApp f{os.services()};
  auto& m = shipped.m;
  const struct {
    std::vector<std::string> preferred;
    std::string code;
  } rows[] = {
      {{"ko-KR", "en-US"}, "ko"},
      {{"ja_JP"}, "ja"},
      {{"en-GB", "ko-KR"}, "en"},
      {{}, ""},
  };
  for (const auto& row : rows) {
    os.info.languages = row.preferred;
    EXPECT_EQ(m.ui_language_code(f.app), row.code) << testing::PrintToString(row.preferred);
  }
}

TEST(ShippedUpdateManager, TheReadyNoticeIsInTheUsersLanguage) {
  ShippedManager shipped;
  norvu_test::FakeOs os;
  os.info.languages = {"ko-KR"};
  norvu_test::FakeApp f{os.services()};
  f.shell.add_window("main", false);
  shipped.m.notify_update_ready(f.app, "2.3.0");
  ASSERT_EQ(f.shell.notices.size(), 1u);
  EXPECT_EQ(f.shell.notices[0].second, upd::ready_notice_body("ko", "2.3.0"));
  EXPECT_NE(f.shell.notices[0].second, upd::ready_notice_body("en", "2.3.0"));
}

TEST(ShippedUpdateManager, FoldersEnvironmentAndEngineComeFromTheSystem) {
  norvu_test::FakeOs os;
  os.paths.local = "/srv/local-data";
  os.env.set("NORVU_UPDATE_CHANNEL", "beta");
  norvu_test::FakeApp f{os.services()};
  ShippedManager shipped;
  const upd::Deps& d = shipped.m.deps();
  ASSERT_TRUE(d.local_app_data && d.environment && d.languages);
  EXPECT_EQ(d.local_app_data(f.app), fs::path("/srv/local-data"));
  os.paths.local.reset();
  EXPECT_EQ(d.local_app_data(f.app), std::nullopt);
  EXPECT_EQ(d.environment(f.app, "NORVU_UPDATE_CHANNEL"), "beta");
  EXPECT_EQ(d.environment(f.app, "NORVU_NOT_SET"), std::nullopt);
  EXPECT_EQ(d.engine_port, 8555);
  EXPECT_EQ(d.clock, nullptr) << "the real clock";
  EXPECT_EQ(d.net, nullptr) << "the system's network";
  EXPECT_TRUE(d.stop_engine && d.spawn_engine_start && d.spawn_thread);
}

TEST(ShippedUpdateManager, TimingsAndLimits) {
  ShippedManager shipped;
  const upd::Timings& t = shipped.m.deps().timings;
  EXPECT_EQ(t.first_check, seconds(60));
  EXPECT_EQ(t.check_pause, seconds(14400));
  EXPECT_EQ(t.on_show_interval, seconds(3600));
  EXPECT_EQ(t.snooze, seconds(86400));
  EXPECT_EQ(t.start_marker, seconds(86400));
  EXPECT_EQ(t.start_check_timeout, seconds(8));
  EXPECT_EQ(t.overlay_pause, milliseconds(800));
  EXPECT_EQ(t.before_stop, milliseconds(1200));
  EXPECT_EQ(t.after_stop, milliseconds(500));
  EXPECT_EQ(t.idle_period, seconds(3));
  EXPECT_EQ(t.idle_answers, 2);
  EXPECT_EQ(t.busy_connect, milliseconds(500));
  EXPECT_EQ(t.busy_read_gap, seconds(3));
  EXPECT_EQ(t.busy_deadline, seconds(10));
  EXPECT_EQ(t.busy_max_bytes, 1u << 20);

  const upd::UpdaterLimits& l = shipped.m.deps().limits;
  EXPECT_EQ(l.connect_timeout, seconds(30));
  EXPECT_EQ(l.low_speed_bytes, 1024u);
  EXPECT_EQ(l.low_speed_window, seconds(30));
  EXPECT_EQ(l.check_deadline, seconds(60));
  EXPECT_EQ(l.max_manifest_bytes, 1u << 20);
  EXPECT_EQ(l.max_package_bytes, std::uint64_t{1} << 30);
}

TEST(ShippedAppWindows, WaitFiveMinutesForTheEngineProbingEvery300Ms) {
  const nl::nrvapp::EngineWait wait = nl::nrvapp::app_window_engine_wait();
  EXPECT_EQ(wait.limit, seconds(300));
  EXPECT_EQ(wait.pause, milliseconds(300));
}

TEST(ShippedSupervisor, PortAndTimings) {
  // The configuration the program builds its supervisor with.
  const sc::SupervisorConfig program;
  EXPECT_EQ(program.port, 8555);
  const sc::Timings& t = program.timings;
  EXPECT_EQ(t.probe_period, seconds(2));
  EXPECT_EQ(t.restart_after_failures, 8);
  EXPECT_EQ(t.ready_limit, seconds(60));
  EXPECT_EQ(t.ready_poll, milliseconds(200));
  EXPECT_EQ(t.heartbeat_age_s, 11u);
  EXPECT_EQ(t.stop_grace, seconds(3));
  EXPECT_EQ(t.stop_poll, milliseconds(100));
  EXPECT_EQ(t.rebind_limit, seconds(5));
  EXPECT_EQ(t.rebind_poll, milliseconds(100));
  EXPECT_EQ(t.logger_limit, seconds(60));
  EXPECT_EQ(t.logger_poll, milliseconds(100));
  EXPECT_EQ(t.elevated_wait, seconds(3));
  EXPECT_EQ(t.kill_wait, seconds(3));
}

TEST(ShippedAssistSetups, TheBridgeUsesTheResourcesBesideTheProgramAndItsOwnPort) {
  norvu_test::FakeOs os;
  os.paths.exe = fs::path("/opt/norvu/norvu");
  os.net.set_accepts([](uint16_t port) { return port == nl::assist::kBridgePort; });
  const nl::assist::BridgeSetup s =
      nl::assist::program_bridge_setup(os.services(), std::string(64, 'e'));
  ASSERT_TRUE(s.resources_dir && s.alive);
  auto resources = s.resources_dir();
  ASSERT_TRUE(resources.ok()) << resources.error();
  EXPECT_EQ(*resources, fs::path("/opt/norvu/resources"));
  EXPECT_TRUE(s.alive());
  EXPECT_EQ(os.net.calls(),
            (std::vector<norvu_test::FakeNet::Call>{{"can_connect", 8237, milliseconds(500)}}));
  EXPECT_EQ(s.clock, &nl::platform::real_clock());
  EXPECT_EQ(s.step_timeout, seconds(60));
  EXPECT_EQ(s.start_timeout, seconds(60));
  EXPECT_EQ(s.probe_timeout, seconds(30));
}

TEST(ShippedAssistSetups, CodexUsesTheUsersHomeAndTemporaryFolderAndItsBounds) {
  norvu_test::FakeOs os;
  os.paths.profile = fs::path("/home/ann");
  os.paths.temp = fs::path("/run/user/1000/tmp");
  const nl::assist::CodexSetup s = nl::assist::program_codex_setup(os.services());
  ASSERT_TRUE(s.home && s.temp_dir);
  EXPECT_EQ(s.home(), fs::path("/home/ann"));
  EXPECT_EQ(s.temp_dir(), fs::path("/run/user/1000/tmp"));
  EXPECT_EQ(nl::assist::codex_auth_path(s), fs::path("/home/ann/.codex/auth.json"));
  os.paths.profile.reset();
  EXPECT_EQ(s.home(), std::nullopt) << "asked anew, never remembered";
  EXPECT_EQ(s.node_install_dir, fs::path("/opt/nodejs/bin"));
  EXPECT_EQ(s.terminal, "x-terminal-emulator");
  EXPECT_EQ(s.probe_timeout, seconds(30));
  EXPECT_EQ(s.install_timeout, seconds(900));
  EXPECT_EQ(s.login_timeout, seconds(1800));
  EXPECT_EQ(s.login_start_grace, seconds(10));
}

TEST(ShippedPackageSource, PackagesComeOverHttpsSignedWithTheUpdateKey) {
  const nl::resources::PackageSource source = nl::resources::built_in_package_source();
  const nl::config::AppContext context = nl::config::build_app_context();
  EXPECT_EQ(source.public_key, context.plugins.at("updater").at("pubkey").get<std::string>());
  EXPECT_EQ(source.url.rfind("https://", 0), 0u) << source.url;
  ASSERT_FALSE(source.url.empty());
  EXPECT_NE(source.url.back(), '/') << "file names are joined with a slash of their own";
}

}  // namespace
