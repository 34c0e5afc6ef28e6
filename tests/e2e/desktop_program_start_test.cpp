// The real program under its own X display: start-up shows the main window with the embedded
// splash page, sized by the first-show rule and centred, and registers its autostart launch; an
// autostart launch keeps the window hidden until a later launch hands over to it.
// Window facts come from the program's test report channel.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "common/fatal.h"
#include "config/context.h"
#include "support/desktop_tools.h"
#include "support/e2e_harness.h"
#include "support/engine_control.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

// An X server of a known size for this test alone: on a 1600x900 screen the first show gives
// exactly 0.8 of it, 1280x720, whatever display the suite itself runs on. It stays in the test's
// process group, so a test runner that kills the group on a time-out takes it along, and it gets
// none of the test's descriptors (a port lock inherited by a stray server would be held for good).
class PrivateDisplay {
 public:
  PrivateDisplay(int width, int height) {
    for (int n = 150; n < 250; ++n) {
      const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
      if (fs::exists(socket) || fs::exists(fmt::format("/tmp/.X{}-lock", n))) continue;
      name_ = fmt::format(":{}", n);
      const std::string screen = fmt::format("{}x{}x24", width, height);
      const char* argv[] = {"/usr/bin/Xvfb", name_.c_str(), "-screen", "0",
                            screen.c_str(),  "-nolisten",   "tcp",     nullptr};
      const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
      const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv),
                                 const_cast<char**>(envp));
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) {
        pid_ = -1;
        break;
      }
      if (poll_until([&] { return fs::exists(socket); }, 10s)) return;
      stop();
    }
    name_.clear();
  }
  ~PrivateDisplay() { stop(); }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }

  // `import -window root` of this display into <build>/screenshots/<file>.
  std::optional<fs::path> screenshot(const std::string& file) const {
    fs::path dir = fs::path(NORVU_BUILD_DIR) / "screenshots";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::path out = dir / file;
    Child import({"/usr/bin/import", "-display", name_, "-window", "root", out.string()},
                 build_env({{"PATH", "/usr/bin:/bin"}, {"HOME", scratch_.path().string()}}, {}),
                 scratch_.path(), "/dev/null", scratch_.path() / "import.err");
    if (import.wait_exit(20s) == 0 && fs::exists(out)) return out;
    return std::nullopt;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ScratchDir scratch_{"norvu-xvfb"};
  pid_t pid_ = -1;
  std::string name_;
};

TEST(GtkShellBinary, ShowsTheSplashInACentredMainWindow) {
  PrivateDisplay display(1600, 900);
  ASSERT_FALSE(display.name().empty()) << "no Xvfb could be started";
  // The engine takes its time, so the splash stays up for the whole test.
  NorvuProcess norvu({.env = {{"DISPLAY", display.name()}},
                      .control = EngineControl().listen_delay_ms(60000).heartbeat_ms(0)});
  ASSERT_TRUE(norvu.wait_log(R"(norvu Desktop starting\.\.\. \(autostart=false\))", 30s));
  ASSERT_TRUE(norvu.wait_window("main", "created", 30s));

  const std::string splash(norvu_lib::config::kSplashUrl);
  auto loaded = norvu.wait_window("main", "load-finished", 30s,
                                  [&](const Json& f) { return f.value("url", "") == splash; });
  ASSERT_TRUE(loaded) << "the splash page never finished loading";

  std::optional<Json> shown;
  const bool settled = poll_until(
      [&] {
        shown = norvu.last_visibility("main");
        return shown && (*shown)["visible"] == true && (*shown)["width"] == 1280 &&
               (*shown)["height"] == 720;
      },
      30s);
  ASSERT_TRUE(settled) << (shown ? shown->dump() : "no visibility fact");
  const int work_w = (*shown)["work_width"].get<int>();
  const int work_h = (*shown)["work_height"].get<int>();
  EXPECT_EQ(work_w, 1600);
  EXPECT_EQ(work_h, 900);
  // No window manager adds a frame here, so the outer size is the inner one.
  EXPECT_NEAR((*shown)["x"].get<int>(), (work_w - 1280) / 2, 1);
  EXPECT_NEAR((*shown)["y"].get<int>(), (work_h - 720) / 2, 1);

  // The size is remembered in the file whose absence made this show a fresh one.
  Json remembered;
  EXPECT_TRUE(poll_until(
      [&] {
        remembered = Json::parse(read_file(norvu.window_state_file()), nullptr, false);
        return remembered.is_object() && remembered.contains("main");
      },
      15s))
      << remembered.dump();
  if (remembered.contains("main")) {
    EXPECT_EQ(remembered["main"]["width"], 1280);
    EXPECT_EQ(remembered["main"]["height"], 720);
  }

  // The first start switched autostart on; the login's launch is an autostart launch of this
  // very program.
  ASSERT_TRUE(norvu.wait_log(R"(\[AUTOSTART\] enabled \(default on\))", 30s));
  std::string exec_line;
  {
    std::ifstream entry(norvu.config_home() / "autostart" / "norvu.desktop");
    for (std::string line; std::getline(entry, line);) {
      if (line.rfind("Exec=", 0) == 0) exec_line = line;
    }
  }
  EXPECT_NE(exec_line.find(NORVU_TEST_PROGRAM), std::string::npos) << exec_line;
  EXPECT_TRUE(exec_line.size() > 12 && exec_line.substr(exec_line.size() - 12) == " --autostart")
      << exec_line;

  // For looking at, not for asserting: gradient, logo, name, status line and dots.
  // Right after load-finished the window may still show only its background colour; a picture of
  // one colour compresses to a few hundred bytes, the painted page to far more.
  std::optional<fs::path> shot;
  const bool painted = poll_until(
      [&] {
        shot = display.screenshot("gtk_shell_binary-splash.png");
        return shot && fs::file_size(*shot) > 20000;
      },
      15s, 200ms);
  EXPECT_TRUE(shot.has_value());
  if (!painted) std::cerr << "the splash page did not paint within 15 s\n";
}

TEST(GtkShellBinary, AutostartLaunchKeepsTheMainWindowHiddenUntilALaterLaunchShowsIt) {
  PrivateDisplay display(1600, 900);
  ASSERT_FALSE(display.name().empty()) << "no Xvfb could be started";
  // An autostart launch starts the engine at once; a slow one keeps the splash in the window.
  NorvuProcess norvu({.args = {"--autostart"},
                      .env = {{"DISPLAY", display.name()}},
                      .control = EngineControl().listen_delay_ms(60000).heartbeat_ms(0)});
  ASSERT_TRUE(norvu.wait_log(R"(norvu Desktop starting\.\.\. \(autostart=true\))", 30s));
  const std::string splash(norvu_lib::config::kSplashUrl);
  // The hidden window still loads its page; by then start-up has long passed the show step.
  ASSERT_TRUE(norvu.wait_window("main", "load-finished", 30s,
                                [&](const Json& f) { return f.value("url", "") == splash; }));
  ASSERT_TRUE(norvu.wait_log(R"(Workspace: )", 30s));
  for (const Json& fact : norvu.window_facts()) {
    if (fact.value("label", "") == "main" && fact.value("event", "") == "visibility") {
      EXPECT_NE(fact["visible"], true) << fact.dump();
    }
  }

  // A later launch hands its arguments over and ends; the running copy brings main forward.
  EXPECT_EQ(norvu.run_again({}, 30s), std::optional<int>(0));
  std::optional<Json> shown;
  EXPECT_TRUE(poll_until(
      [&] {
        shown = norvu.last_visibility("main");
        return shown && (*shown)["visible"] == true;
      },
      30s))
      << (shown ? shown->dump() : "no visibility fact");
}

// A configuration the program refuses to guess about is kept as it is, and the user learns which
// file is wrong and why, in a dialog and in the log, before the program ends.
TEST(GtkShellBinary, AnUnusableWorkspaceConfigurationIsShownAndLoggedBeforeTheEnd) {
  NorvuProcess norvu(
      {.args = {"--autostart"}, .control = EngineControl().heartbeat_ms(0), .start = false});
  const fs::path config = norvu.config_home() / "norvu" / ".norvu-config.json";
  const std::string text =
      R"({"workspace_path":"/w","created_at":"t","version":"v","version":"v"})";
  fs::create_directories(config.parent_path());
  std::ofstream(config, std::ios::binary) << text;
  norvu.start();

  const std::string named = "The workspace configuration " + config.string() +
                            " cannot be read: duplicate field `version`";
  std::string escaped;
  for (char c : named) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  ASSERT_TRUE(norvu.wait_log(R"(\[ERROR\].*)" + escaped, 30s)) << norvu.log_text();
  EXPECT_NE(norvu_test::read_file(norvu.log_file()).find(named), std::string::npos)
      << "the line is in norvu.log itself";
  // An autostart launch shows no main window: the one window of that title is the message.
  std::vector<std::string> dialog;
  ASSERT_TRUE(poll_until(
      [&] {
        dialog = visible_windows(norvu.pid(), std::string(norvu_lib::config::kProductName));
        return !dialog.empty();
      },
      30s));
  EXPECT_TRUE(norvu.running()) << "the program waits until the message is closed";
  for (const auto& w : dialog) EXPECT_TRUE(send_close(w));
  EXPECT_EQ(norvu.wait_exit(30s), std::optional<int>(norvu_lib::kFatalExitCode));
  EXPECT_NE(norvu.stderr_text().find(named), std::string::npos) << norvu.stderr_text();
  EXPECT_EQ(norvu_test::read_file(config), text);
  EXPECT_EQ(norvu.engine_starts(), 0u);
}

}  // namespace
}  // namespace norvu_test
