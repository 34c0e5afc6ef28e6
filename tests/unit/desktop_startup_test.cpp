// The launch kind, the window-state filter and the setup step's order and decisions, over fakes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "desktop/startup.h"
#include "platform/os.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/fake_subsystems.h"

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
// deep-link services, and recording steps for the rest. Threads start inline, so the order is
// fixed.
struct SetupRun {
  Recorder rec;
  norvu_test::FakeShell shell;
  RecordingDeepLinks links{rec};
  RecordingTray tray{rec};
  RecordingAutostart autostart{rec};
  norvu_test::FakeOsServices os;
  nl::AppState state;
  // The built-in one: the tray step needs its icon.
  nl::config::AppContext context = nl::config::build_app_context();
  std::vector<std::string> args;
  norvu_test::FakeSubsystems fakes{[this](const std::string& call) { rec.add(step_of(call)); }};
  std::unique_ptr<nl::App> app;
  nl::SetupSteps steps;
  std::optional<std::string>& tray_error = tray.error;
  std::optional<std::string> workspace_error, env_error;
  std::string workspace = "/home/u/Documents/norvu-workspace";

  // `dialogs`: another dialog service than the shell's, which closes every message at once.
  explicit SetupRun(std::vector<std::string> a, nl::platform::Dialogs* dialogs = nullptr)
      : args(std::move(a)) {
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

    steps.on_deep_link_event = [this](nl::App&, const Json& p) {
      rec.add("deep_link_event " + p.dump());
    };
    steps.handle_deep_links = [this](nl::App&, const std::vector<std::string>& links_in) {
      rec.add("handle_deep_links " + Json(links_in).dump());
    };
    steps.get_workspace_path = [this](nl::App&) -> Result<std::string> {
      rec.add("get_workspace_path");
      if (workspace_error) return make_error(*workspace_error);
      return workspace;
    };
    steps.setup_shell_env = [this](nl::App&, const std::string& ws) -> Status {
      rec.add("setup_shell_env " + ws);
      if (env_error) return make_error(*env_error);
      return {};
    };
  }

  Status run() {
    nl::log::set_capture([this](nl::log::Level level, std::string_view, std::string_view msg) {
      rec.add(std::string(level == nl::log::Level::Warn ? "warn: " : "log: ") + std::string(msg));
    });
    auto st = nl::setup_app(*app, steps);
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
                             "show_main_window",
                             "build_tray",
                             "on_new_url",
                             "launch_urls",
                             "handle_deep_links [\"norvu://settings/theme\"]",
                             "thread",
                             "register_schemes",
                             "get_workspace_path",
                             "log: Workspace: " + ws,
                             "provision_tool_packages",
                             "setup_shell_env " + ws,
                             "thread",
                             "startup_update_task " + ws,
                             "spawn_update_check_loop",
                         }));
  EXPECT_EQ(r.state.workspace_path.get(), std::optional<std::string>(ws));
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
    std::string last_step;
  } cases[] = {
      {"tray", "build_tray"},
      {"workspace", "get_workspace_path"},
      {"env", "setup_shell_env /home/u/Documents/norvu-workspace"},
  };
  for (const auto& c : cases) {
    SetupRun r({"/opt/norvu/norvu"});
    const std::string err = std::string("boom in ") + c.failing;
    if (std::string(c.failing) == "tray") r.tray_error = err;
    if (std::string(c.failing) == "workspace") r.workspace_error = err;
    if (std::string(c.failing) == "env") r.env_error = err;
    auto st = r.run();
    ASSERT_FALSE(st.ok()) << c.failing;
    EXPECT_EQ(st.error(), err);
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
  EXPECT_LT(at("warn: deep link register failed: xdg-mime failed with exit code 2"),
            at("get_workspace_path"));
  EXPECT_LT(at("get_workspace_path"), static_cast<long>(seq.size()));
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
  EXPECT_EQ(r.rec.get().back(), "deep_link_event [\"norvu://a\"]");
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
