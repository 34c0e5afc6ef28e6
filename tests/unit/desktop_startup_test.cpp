// The launch kind, the window-state filter and the setup step's order and decisions, over fakes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "desktop/startup.h"
#include "platform/os.h"
#include "platform/resources_layout.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/fake_subsystems.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

using norvu_lib::Json;
using norvu_lib::make_error;
using norvu_lib::Result;
using norvu_lib::Status;
namespace nl = norvu_lib;

TEST(IsAutostartLaunch, OnlyTheExactSwitchAnywhereCounts) {
  struct Case {
    std::vector<std::string> args;
    bool autostart;
  } cases[] = {
      {{"/opt/norvu/norvu"}, false},
      {{"/opt/norvu/norvu", "--autostart"}, true},
      {{"/opt/norvu/norvu", "norvu://x", "--autostart"}, true},  // after other arguments
      {{"--autostart"}, true},                                   // the program path counts too
      {{"/opt/norvu/norvu", "--autostart=1"}, false},
      {{"/opt/norvu/norvu", "--AUTOSTART"}, false},
      {{"/opt/norvu/norvu", " --autostart"}, false},
      {{"/opt/norvu/norvu", "-autostart"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nl::is_autostart_launch(c.args), c.autostart) << ::testing::PrintToString(c.args);
  }
}

TEST(WindowStateFilter, AppWindowsAreNeverRemembered) {
  struct Case {
    const char* label;
    bool remembered;
  } cases[] = {{"main", true}, {"gallery", true}, {"app-notes", false}, {"app-", false},
               {"apps", true}, {"App-x", true},   {"xapp-y", true}};
  for (const auto& c : cases) EXPECT_EQ(nl::window_state_filter(c.label), c.remembered) << c.label;
}

TEST(SetupFailureMessage, WrapsTheStepError) {
  EXPECT_EQ(nl::setup_failure_message("Cannot find home directory"),
            "Failed to setup app: error encountered during setup hook: Cannot find home directory");
}

// Records every step, log line and deep-link service call in one sequence.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seq;
  void add(std::string s) {
    std::lock_guard l(mu);
    seq.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return seq;
  }
};

class RecordingDeepLinks : public nl::platform::DeepLinks {
 public:
  explicit RecordingDeepLinks(Recorder& r) : r_(r) {}
  std::optional<std::vector<std::string>> launch = std::nullopt;
  std::optional<std::string> register_error;
  std::function<void(const Json&)> listener;

  std::optional<std::vector<std::string>> launch_urls() override {
    r_.add("launch_urls");
    return launch;
  }
  Status register_schemes() override {
    r_.add("register_schemes");
    if (register_error) return make_error(*register_error);
    return {};
  }
  void on_new_url(std::function<void(const Json&)> l) override {
    r_.add("on_new_url");
    listener = std::move(l);
  }
  void handle_args(const std::vector<std::string>&) override {}

 private:
  Recorder& r_;
};

// Records the tray's creation as the tray step.
class RecordingTray : public nl::platform::Tray {
 public:
  explicit RecordingTray(Recorder& r) : r_(r) {}
  std::optional<std::string> error;
  Status create(nl::platform::TraySpec) override {
    r_.add("build_tray");
    if (error) return make_error(*error);
    return {};
  }
  Status set_tooltip(const std::string&) override { return make_error("not in this test"); }
  Status set_icon(const nl::platform::Icon&) override { return make_error("not in this test"); }
  Status set_visible(bool) override { return make_error("not in this test"); }

 private:
  Recorder& r_;
};

// Records the question of the autostart step. Autostart is on already, so the step changes
// nothing and logs nothing.
class RecordingAutostart : public nl::platform::Autostart {
 public:
  explicit RecordingAutostart(Recorder& r) : r_(r) {}
  Result<bool> is_enabled() override {
    r_.add("autostart_default_on");
    return true;
  }
  Status enable() override { return make_error("autostart is on already"); }
  Status disable() override { return make_error("not in this test"); }

 private:
  Recorder& r_;
};

// The calls of the subsystem fakes under the names of the setup's steps: the main window's show
// is seen by the update check it asks for.
std::string step_of(const std::string& call) {
  if (call == "hold_checks_for_startup") return "hold_update_checks";
  if (call == "check_updates_on_show") return "show_main_window";
  return call;
}

// One setup run over FakeShell, recording fakes of the subsystems, the tray, autostart and
// deep-link services, and the real deep-link intake, workspace and tool environment steps over a
// temporary home. Threads start inline, so the order is fixed.
struct SetupRun {
  Recorder rec;
  norvu_test::FakeShell shell;
  RecordingDeepLinks links{rec};
  RecordingTray tray{rec};
  RecordingAutostart autostart{rec};
  norvu_test::TemporaryHome home{"norvu-setup"};
  norvu_test::FakeOsServices os;
  nl::AppState state;
  // The built-in one: the tray step needs its icon.
  nl::config::AppContext context = nl::config::build_app_context();
  std::vector<std::string> args;
  bool env_seen = false;
  // The tool environment step shows in what the subsystems would start with: the first call that
  // finds the workspace among the tools' variables records the step just before itself.
  norvu_test::FakeSubsystems fakes{[this](const std::string& call) {
    if (!env_seen) {
      auto tools = os.env.tool_snapshot();
      if (auto it = tools.find("NORVU_WORKSPACE"); it != tools.end()) {
        env_seen = true;
        rec.add("setup_shell_env " + it->second);
      }
    }
    rec.add(step_of(call));
  }};
  std::unique_ptr<nl::App> app;
  std::optional<std::string>& tray_error = tray.error;
  // Where the workspace step puts the folder on a first start.
  const std::string workspace = (home.home() / "Documents" / "norvu-workspace").string();

  // `dialogs`: another dialog service than the shell's, which closes every message at once.
  explicit SetupRun(std::vector<std::string> a, nl::platform::Dialogs* dialogs = nullptr)
      : args(std::move(a)) {
    // Every folder and the program's own path lie in the temporary home (the real folder service
    // would fall back to the account's home where the test takes one away); the environment the
    // tool environment step changes is the test's own.
    os.paths.profile = home.home();
    os.paths.roaming = home.config();
    os.paths.local = home.data();
    os.paths.state = home.state();
    os.paths.temp = home.tmp();
    os.paths.cache = home.home() / ".cache";
    os.paths.exe = home.root() / "opt" / "norvu" / "norvu";
    // An installed program's bundled Git, so the tool environment step takes its ordinary road.
    std::filesystem::create_directories(home.root() / "opt" / "norvu" /
                                        nl::layout::kResourcesFolder / nl::layout::kGitBin);
    nl::Services s;
    s.shell = &shell;
    s.dialogs = dialogs ? dialogs : &shell;
    s.clipboard = &shell;
    s.notifications = &shell;
    s.tray = &tray;
    s.autostart = &autostart;
    s.opener = &shell;
    s.deep_links = &links;
    app = std::make_unique<nl::App>(s, fakes.subsystems(), os.services(), state, context, args);
    shell.add_window("main", false);
  }

  Status run() {
    nl::log::set_capture([this](nl::log::Level level, std::string_view, std::string_view msg) {
      rec.add(std::string(level == nl::log::Level::Warn ? "warn: " : "log: ") + std::string(msg));
    });
    auto st = nl::setup_app(*app);
    nl::log::set_capture(nullptr);
    return st;
  }
};

class SetupApp : public ::testing::Test {
 protected:
  void SetUp() override {
    nl::log::init({.file = {}, .to_stdout = false});
    norvu_test::real_os().env->unset("NORVU_DEVTOOLS");
  }
  void TearDown() override {
    norvu_test::real_os().env->unset("NORVU_DEVTOOLS");
    nl::log::init({});
  }
};

TEST_F(SetupApp, RunsEveryStepInOrderOnAnOrdinaryLaunch) {
  SetupRun r({"/opt/norvu/norvu", "norvu://settings/theme"});
  r.links.launch = std::vector<std::string>{"norvu://settings/theme"};
  ASSERT_TRUE(r.run().ok());
  const std::string ws = r.workspace;
  EXPECT_EQ(r.rec.get(), (std::vector<std::string>{
                             "log: norvu Desktop starting... (autostart=false)",
                             "watchdog",
                             "thread",
                             "autostart_default_on",
                             "hold_update_checks",
                             "log: window size -> 1536x832 (fresh=true, too_big=false, work area "
                             "1920x1040)",
                             "show_main_window",
                             "build_tray",
                             "on_new_url",
                             "launch_urls",
                             "log: deep link: 1 url(s)",
                             "show_main_window",
                             "thread",
                             "register_schemes",
                             "log: Workspace: " + ws,
                             "provision_tool_packages",
                             "setup_shell_env " + ws,
                             "thread",
                             "startup_update_task " + ws,
                             "spawn_update_check_loop",
                         }));
  EXPECT_EQ(r.state.workspace_path.get(), std::optional<std::string>(ws));
  EXPECT_TRUE(std::filesystem::is_directory(ws));
  // The launch link went to the intake, which keeps it for the main window's pages.
  EXPECT_EQ(r.state.pending_deep_links.get(), (std::vector<std::string>{"norvu://settings/theme"}));
}

// The scheme registration and the start-up update step (which starts the engine) wait for the
// splash page's first load, two seconds at most; the steps between and after them do not wait.
TEST_F(SetupApp, WorkThatCompetesWithTheSplashPageWaitsForItsFirstLoad) {
  SetupRun r({"/opt/norvu/norvu"});
  r.shell.hold_first_loads = true;
  ASSERT_TRUE(r.run().ok());
  auto seq = r.rec.get();
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "register_schemes"), 0);
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "startup_update_task " + r.workspace), 0);
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "provision_tool_packages"), 1);
  EXPECT_EQ(seq.back(), "spawn_update_check_loop");
  EXPECT_EQ(r.shell.first_load_waits, (std::vector<std::string>{"main 2000", "main 2000"}));
  r.shell.first_loads_done();
  seq = r.rec.get();
  EXPECT_EQ(std::vector<std::string>(seq.end() - 4, seq.end()),
            (std::vector<std::string>{"thread", "register_schemes", "thread",
                                      "startup_update_task " + r.workspace}));
}

TEST_F(SetupApp, LaunchKindDecidesTheMainWindowAndTheEngineRoad) {
  struct Case {
    std::vector<std::string> args;
    bool shows_main;
    bool engine_at_once;  // else through the start-up update thread
  } cases[] = {
      {{"/opt/norvu/norvu"}, true, false},
      {{"/opt/norvu/norvu", "--autostart"}, false, true},
      {{"/opt/norvu/norvu", "x", "--autostart"}, false, true},
      {{"/opt/norvu/norvu", "--autostart=1"}, true, false},
      {{"/opt/norvu/norvu", "norvu://app/notes"}, false, false},
      {{"/opt/norvu/norvu", "norvu://settings"}, true, false},
  };
  for (const auto& c : cases) {
    SetupRun r(c.args);
    ASSERT_TRUE(r.run().ok());
    auto seq = r.rec.get();
    auto has = [&](const std::string& s) {
      return std::find(seq.begin(), seq.end(), s) != seq.end();
    };
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(has("show_main_window"), c.shows_main) << label;
    EXPECT_EQ(has("spawn_engine_start " + r.workspace), c.engine_at_once) << label;
    EXPECT_EQ(has("startup_update_task " + r.workspace), !c.engine_at_once) << label;
    // Whenever the start-up update step runs, it owns the check guard from before any show.
    EXPECT_EQ(has("hold_update_checks"), !c.engine_at_once) << label;
    if (c.shows_main && !c.engine_at_once) {
      EXPECT_LT(std::find(seq.begin(), seq.end(), "hold_update_checks"),
                std::find(seq.begin(), seq.end(), "show_main_window"))
          << label;
    }
    EXPECT_TRUE(has("spawn_update_check_loop")) << label;
    EXPECT_EQ(seq.front(),
              fmt::format("log: norvu Desktop starting... (autostart={})", c.engine_at_once))
        << label;
  }
}

TEST_F(SetupApp, AStepErrorEndsSetupAndLaterStepsNeverRun) {
  struct Case {
    const char* failing;
    // Makes the step fail through the services it reaches.
    std::function<void(SetupRun&)> arrange;
    std::function<std::string(const SetupRun&)> error;
    std::string last_step;
  } cases[] = {
      {"tray", [](SetupRun& r) { r.tray_error = "boom in tray"; },
       [](const SetupRun&) { return std::string("boom in tray"); }, "build_tray"},
      {"workspace: no home folder", [](SetupRun& r) { r.os.paths.profile.reset(); },
       [](const SetupRun&) { return std::string("Cannot find home directory"); },
       "register_schemes"},
      {"workspace: no config folder", [](SetupRun& r) { r.os.paths.roaming.reset(); },
       [](const SetupRun&) { return std::string("Cannot find config directory"); },
       "register_schemes"},
      {"workspace: a file where the folder goes",
       [](SetupRun& r) { norvu_test::write_file(r.workspace, "not a folder"); },
       [](const SetupRun& r) {
         return fmt::format("The workspace folder {} cannot be created: Not a directory",
                            r.workspace);
       },
       "register_schemes"},
      {"env: the program's folder unknown",
       [](SetupRun& r) { r.os.paths.exe = std::filesystem::path("norvu"); },
       [](const SetupRun&) { return std::string("Cannot find exe dir"); },
       "provision_tool_packages"},
  };
  for (const auto& c : cases) {
    SetupRun r({"/opt/norvu/norvu"});
    c.arrange(r);
    auto st = r.run();
    ASSERT_FALSE(st.ok()) << c.failing;
    EXPECT_EQ(st.error(), c.error(r)) << c.failing;
    auto seq = r.rec.get();
    EXPECT_EQ(seq.back(), c.last_step) << c.failing;
    for (const auto& s : seq) {
      EXPECT_EQ(s.find("spawn_engine_start"), std::string::npos) << c.failing;
      EXPECT_EQ(s.find("startup_update_task"), std::string::npos) << c.failing;
      EXPECT_EQ(s.find("spawn_update_check_loop"), std::string::npos) << c.failing;
    }
  }
}

// Holds each message open until the test closes it, as a user reading it would.
class HeldDialogs : public nl::platform::Dialogs {
 public:
  std::vector<nl::platform::MessageDialog> shown;
  std::vector<std::function<void()>> open;
  void message(const nl::platform::MessageDialog& d, std::function<void()> on_closed) override {
    shown.push_back(d);
    open.push_back(std::move(on_closed));
  }
  void confirm(const nl::platform::ConfirmDialog&, std::function<void(bool)>) override {}
  std::optional<std::string> pick_folder() override { return std::nullopt; }
};

TEST_F(SetupApp, ASetupErrorIsLoggedAndShownAndTheProcessEndsOnlyOnceTheUserClosedIt) {
  HeldDialogs dialogs;
  SetupRun r({"/opt/norvu/norvu"}, &dialogs);
  r.context.product_name = "norvu";
  nl::App& app = *r.app;

  std::vector<std::string> seq;
  nl::log::set_capture([&](nl::log::Level level, std::string_view, std::string_view msg) {
    seq.push_back(std::string(level == nl::log::Level::Error ? "error: " : "other: ") +
                  std::string(msg));
  });
  const std::string error =
      "The workspace configuration /home/u/.config/norvu/.norvu-config.json cannot be read: "
      "duplicate field `version`";
  nl::end_after_setup_error(app, error, [&](const std::string& e) { seq.push_back("end: " + e); });
  nl::log::set_capture(nullptr);

  ASSERT_EQ(seq, (std::vector<std::string>{"error: " + nl::setup_failure_message(error)}));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, nl::platform::MessageDialog::Kind::Error);
  EXPECT_EQ(dialogs.shown[0].title, "norvu");
  EXPECT_NE(dialogs.shown[0].message.find(error), std::string::npos) << dialogs.shown[0].message;
  ASSERT_TRUE(dialogs.open[0]);
  dialogs.open[0]();
  EXPECT_EQ(seq.back(), "end: " + error);
}

TEST_F(SetupApp, DeepLinkProblemsDoNotStopStartUp) {
  SetupRun r({"/opt/norvu/norvu"});
  r.links.launch = std::nullopt;  // no launch link, or the service failed to read it
  r.links.register_error = "xdg-mime failed with exit code 2";
  ASSERT_TRUE(r.run().ok());
  auto seq = r.rec.get();
  auto at = [&](const std::string& s) {
    return std::find(seq.begin(), seq.end(), s) - seq.begin();
  };
  EXPECT_EQ(
      std::count_if(seq.begin(), seq.end(),
                    [](const std::string& s) { return s.rfind("handle_deep_links", 0) == 0; }),
      0);
  const std::string workspace_step = "log: Workspace: " + r.workspace;
  EXPECT_LT(at("warn: deep link register failed: xdg-mime failed with exit code 2"),
            at(workspace_step));
  EXPECT_LT(at(workspace_step), static_cast<long>(seq.size()));
  EXPECT_EQ(seq.back(), "spawn_update_check_loop");
}

TEST_F(SetupApp, TheSchemeIsRegisteredOnAThreadOfItsOwn) {
  SetupRun r({"/opt/norvu/norvu"});
  r.links.register_error = "xdg-mime failed with exit code 2";
  r.fakes.threads.hold = true;
  ASSERT_TRUE(r.run().ok());
  auto seq = r.rec.get();
  // Setup went through to its end without waiting for the registration.
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "register_schemes"), 0);
  EXPECT_EQ(seq.back(), "spawn_update_check_loop");

  nl::log::set_capture([&](nl::log::Level level, std::string_view, std::string_view msg) {
    r.rec.add(std::string(level == nl::log::Level::Warn ? "warn: " : "log: ") + std::string(msg));
  });
  for (auto& fn : r.fakes.threads.held) fn();
  nl::log::set_capture(nullptr);
  seq = r.rec.get();
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "register_schemes"), 1);
  EXPECT_EQ(std::count(seq.begin(), seq.end(),
                       "warn: deep link register failed: xdg-mime failed with exit code 2"),
            1);
}

TEST_F(SetupApp, TheListenerIsInPlaceBeforeTheLaunchLinkIsTaken) {
  SetupRun r({"/opt/norvu/norvu"});
  ASSERT_TRUE(r.run().ok());
  ASSERT_TRUE(r.links.listener);
  // The registered listener hands the service's events to the intake.
  r.links.listener(Json::array({"norvu://a"}));
  EXPECT_EQ(r.state.pending_deep_links.get(), (std::vector<std::string>{"norvu://a"}));
  EXPECT_EQ(r.rec.get().back(), "show_main_window");
}

TEST_F(SetupApp, DevtoolsOpenWhenTheVariableIsSetEvenEmpty) {
  struct Case {
    std::optional<std::string> value;
    bool main_exists;
    bool opened;
  } cases[] = {
      {std::nullopt, true, false},
      {"", true, true},
      {"1", true, true},
      {"1", false, false},
      {std::string("\xff\xfe"), true, false},  // not valid text: as if unset
  };
  for (const auto& c : cases) {
    SetupRun r({"/opt/norvu/norvu"});
    if (c.value) r.os.env.set("NORVU_DEVTOOLS", *c.value);
    if (!c.main_exists) r.shell.windows.erase("main");
    ASSERT_TRUE(r.run().ok());
    bool opened = false;
    if (auto it = r.shell.windows.find("main"); it != r.shell.windows.end()) {
      for (const auto& op : it->second.ops) opened = opened || op == "devtools";
    }
    EXPECT_EQ(opened, c.opened) << c.value.value_or("<unset>") << " main=" << c.main_exists;
  }
}

}  // namespace
