/*
 * Tests the main window's first show and its sizing, closing, the gallery window and routing into
 * main, over a fake shell in a temporary config home. ConfigHome decides whether a remembered
 * window-state file exists, which separates a fresh first show from a remembered one. CapturedLog
 * collects log lines under a mutex, so callers on several threads can log. Each test reads the
 * fake window's op list to see which steps show_main_window and the gallery code ran and in what
 * order. The fake's window fields, such as maximized, monitor and outer, set what those steps
 * observe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/main_window.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using norvu_lib::Status;
using norvu_lib::platform::MonitorInfo;
using norvu_lib::platform::Size;

struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  // The capture may be called from several threads at once, as in the racing-callers test, so each
  // append takes mu.
  CapturedLog() {
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level, std::string_view, std::string_view m) {
          std::lock_guard l(mu);
          lines.emplace_back(m);
        });
  }
  ~CapturedLog() { norvu_lib::log::set_capture(nullptr); }
};

// A configuration folder of our own, with or without a remembered window state.
struct ConfigHome {
  norvu_test::TemporaryHome home{"norvu-win"};
  const fs::path root = home.config();
  // The state file's content is just an empty JSON object; whether the file is there is what the
  // tests vary.
  explicit ConfigHome(bool with_window_state) {
    fs::create_directories(root / "com.norvu.desktop");
    if (with_window_state) std::ofstream(root / "com.norvu.desktop" / ".window-state.json") << "{}";
  }
};

// The rows fit 80% of the work area, capped at 1920x1200 and raised to at least 1280x720, but
// never beyond the work area itself. So 1920x1040 gives 1536x832, 2560x1400 gives 1920x1120 (width
// capped) and 1366x728 gives 1280x720 (raised). 1280x680 stays 1280x680, since the minimum cannot
// pass the screen.
TEST(FirstShowSize, WorkedSizesAndSmallScreens) {
  struct Row {
    double w, h, want_w, want_h;
  };
  const Row rows[] = {
      {1920, 1040, 1536, 832}, {2560, 1400, 1920, 1120}, {1366, 728, 1280, 720},
      {1280, 680, 1280, 680},  {1024, 728, 1024, 720},   {3840, 2160, 1920, 1200},
      {1000, 600, 1000, 600},  {800, 500, 800, 500},
  };
  for (const auto& r : rows) {
    auto s = norvu_lib::first_show_size(r.w, r.h);
    EXPECT_DOUBLE_EQ(s.width, r.want_w) << r.w << "x" << r.h;
    EXPECT_DOUBLE_EQ(s.height, r.want_h) << r.w << "x" << r.h;
  }
}

// Fresh windows are sized by first_show_size and centred. Remembered ones are only centred unless
// their outer size exceeds the work area, and the rows compare them after dividing by the scale.
// At 1366x768 and scale 1.25 the work area is 1092.8x614.4: the op keeps the fraction while the
// log line truncates to 1092x614. Maximized windows are neither sized nor centred. Without a
// monitor they are centred but not sized or logged.
TEST(ShowMainWindow, FirstShowDecisionTable) {
  struct Row {
    const char* name;
    bool window_state;
    bool maximized;
    std::optional<MonitorInfo> monitor;
    Size outer;
    std::vector<std::string> ops;
    std::string log;  // empty: no size line
  };
  // Every show ends with these three ops, after any sizing and centring.
  const std::vector<std::string> shown{"show", "unminimize", "focus"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), shown.begin(), shown.end());
    return head;
  };
  const Row rows[] = {
      {"fresh",
       false,
       false,
       MonitorInfo{1920, 1040, 1},
       {1280, 720},
       with({"size 1536x832", "center"}),
       "window size -> 1536x832 (fresh=true, too_big=false, work area 1920x1040)"},
      {"remembered and fitting",
       true,
       false,
       MonitorInfo{1920, 1040, 1},
       {1280, 720},
       with({"center"}),
       ""},
      {"remembered but too big",
       true,
       false,
       MonitorInfo{1366, 728, 1},
       {1400, 700},
       with({"size 1280x720", "center"}),
       "window size -> 1280x720 (fresh=false, too_big=true, work area 1366x728)"},
      {"scale 2",
       false,
       false,
       MonitorInfo{3840, 2080, 2},
       {2560, 1440},
       with({"size 1536x832", "center"}),
       "window size -> 1536x832 (fresh=true, too_big=false, work area 1920x1040)"},
      {"fractional work area",
       false,
       false,
       MonitorInfo{1366, 768, 1.25},
       {1280, 720},
       with({"size 1092.8x614.4", "center"}),
       "window size -> 1092x614 (fresh=true, too_big=false, work area 1092x614)"},
      // A remembered size equal to the work area still fits; one pixel more in either side does
      // not.
      {"remembered exactly the work area",
       true,
       false,
       MonitorInfo{1366, 728, 1},
       {1366, 728},
       with({"center"}),
       ""},
      {"remembered one pixel wider",
       true,
       false,
       MonitorInfo{1366, 728, 1},
       {1367, 728},
       with({"size 1280x720", "center"}),
       "window size -> 1280x720 (fresh=false, too_big=true, work area 1366x728)"},
      {"remembered one pixel taller",
       true,
       false,
       MonitorInfo{1366, 728, 1},
       {1366, 729},
       with({"size 1280x720", "center"}),
       "window size -> 1280x720 (fresh=false, too_big=true, work area 1366x728)"},
      {"remembered exactly the work area at scale 2",
       true,
       false,
       MonitorInfo{3840, 2080, 2},
       {3840, 2080},
       with({"center"}),
       ""},
      {"maximized", false, true, MonitorInfo{1920, 1040, 1}, {1280, 720}, shown, ""},
      {"no monitor", false, false, std::nullopt, {1280, 720}, with({"center"}), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ConfigHome home(r.window_state);
    CapturedLog log;
    norvu_test::FakeApp f{home.home.services()};
    f.shell.add_window("main", false);
    f.shell.windows["main"].maximized = r.maximized;
    f.shell.windows["main"].monitor = r.monitor;
    f.shell.windows["main"].outer = r.outer;
    norvu_lib::show_main_window(f.app);
    EXPECT_EQ(f.shell.windows["main"].ops, r.ops);
    EXPECT_TRUE(f.shell.windows["main"].visible);
    std::vector<std::string> size_lines;
    for (const auto& l : log.lines) {
      // rfind with position 0 matches only at the start, so this keeps the lines that begin with
      // "window size".
      if (l.rfind("window size", 0) == 0) size_lines.push_back(l);
    }
    if (r.log.empty()) {
      EXPECT_TRUE(size_lines.empty());
    } else {
      EXPECT_EQ(size_lines, std::vector<std::string>{r.log});
    }
  }
}

// Eight racing first shows plus one later show produce one size and one centre but nine shows. The
// later one also unminimizes, and focus stays the last op.
TEST(ShowMainWindow, LaterShowsAndRacingCallersNeverResizeAgain) {
  ConfigHome home(false);
  norvu_test::FakeApp f{home.home.services()};
  f.shell.add_window("main", false);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { norvu_lib::show_main_window(f.app); });
  for (auto& t : callers) t.join();
  f.shell.windows["main"].minimized = true;
  norvu_lib::show_main_window(f.app);
  const auto& ops = f.shell.windows["main"].ops;
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "size 1536x832"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "center"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show"), 9);
  EXPECT_FALSE(f.shell.windows["main"].minimized);
  EXPECT_EQ(ops.back(), "focus");
}

TEST(ShowMainWindow, FailedQueriesAndOpsAreIgnoredAndWithoutMainNothingHappens) {
  ConfigHome home(false);
  norvu_test::FakeApp f{home.home.services()};
  // Without a window labelled main nothing is created and nothing fails.
  norvu_lib::show_main_window(f.app);  // no window "main"
  EXPECT_TRUE(f.shell.windows.empty());
  f.shell.add_window("main", false);
  f.shell.fail_window_ops = true;
  norvu_lib::show_main_window(f.app);
  // Failing window ops leave no recorded ops, yet that call still counts as the first show.
  EXPECT_TRUE(f.shell.windows["main"].ops.empty());
  // The first show was used up by the failing call.
  f.shell.fail_window_ops = false;
  norvu_lib::show_main_window(f.app);
  // So the next show only shows, unminimizes and focuses, with no size or centre.
  EXPECT_EQ(f.shell.windows["main"].ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// A close request on main is prevented and turns into a hide. Other windows close normally and
// untouched, and events other than close never prevent anything.
TEST(MainWindowClose, OnlyMainIsKeptAndHidden) {
  norvu_test::FakeApp f;
  f.shell.add_window("main", true);
  f.shell.add_window("gallery", true);
  struct Row {
    std::string label;
    norvu_lib::platform::WindowEventKind kind;
    bool prevented;
  };
  const Row rows[] = {
      {"main", norvu_lib::platform::WindowEventKind::CloseRequested, true},
      {"gallery", norvu_lib::platform::WindowEventKind::CloseRequested, false},
      {"app-notes", norvu_lib::platform::WindowEventKind::CloseRequested, false},
      {"main", norvu_lib::platform::WindowEventKind::Focused, false},
  };
  for (const auto& r : rows) {
    norvu_lib::platform::WindowEvent e{r.kind};
    norvu_lib::on_window_event(f.app, r.label, e);
    EXPECT_EQ(e.prevent_close, r.prevented) << r.label;
  }
  EXPECT_FALSE(f.shell.windows["main"].visible);
  EXPECT_EQ(f.shell.windows["main"].ops, std::vector<std::string>{"hide"});
  EXPECT_TRUE(f.shell.windows["gallery"].ops.empty());
}

// Without a sidecar port the gallery cannot load, so main is shown instead and no gallery window
// is made.
TEST(GalleryWindow, WithoutEngineShowsMainOtherwiseOpensOnceAndIsReused) {
  ConfigHome home(true);
  home.home.env().set("LANGUAGE", "de_DE");
  CapturedLog log;
  norvu_test::FakeApp f{home.home.services()};
  f.shell.add_window("main", false);

  norvu_lib::open_gallery_window(f.app);
  EXPECT_FALSE(f.shell.window_exists("gallery"));
  EXPECT_TRUE(f.shell.windows["main"].visible);

  // With port 8555 the gallery opens at that port's #/gallery page, with its title in the language
  // from LANGUAGE, a fixed size and minimum, and no centring.
  f.state.sidecar_port.set(8555);
  norvu_lib::open_gallery_window(f.app);
  ASSERT_TRUE(f.shell.window_exists("gallery"));
  const auto& g = f.shell.windows["gallery"];
  EXPECT_EQ(g.def.url, "http://localhost:8555/#/gallery");
  EXPECT_EQ(g.def.title, "norvu Galerie");
  EXPECT_EQ(g.def.width, 1240);
  EXPECT_EQ(g.def.height, 820);
  EXPECT_EQ(g.def.min_width, 900);
  EXPECT_EQ(g.def.min_height, 600);
  EXPECT_TRUE(g.def.visible);
  EXPECT_FALSE(g.def.center);

  // A second call reuses the existing window: no new window or log line, the URL unchanged, and
  // the window unminimized and focused.
  f.shell.windows["gallery"].minimized = true;
  norvu_lib::open_gallery_window(f.app);
  EXPECT_EQ(f.shell.windows["gallery"].url, "http://localhost:8555/#/gallery");
  EXPECT_FALSE(f.shell.windows["gallery"].minimized);
  EXPECT_EQ(f.shell.windows["gallery"].ops,
            (std::vector<std::string>{"focus", "show", "unminimize", "focus"}));
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "gallery window opened"), 1);
}

TEST(GalleryWindow, FailedBuildIsLogged) {
  // Every window creation fails, so the gallery's failure path is the only one reached.
  struct RefusingShell : norvu_test::FakeShell {
    Status create_window(const norvu_lib::platform::WindowDef&) override {
      return norvu_lib::make_error("no display");
    }
  };
  CapturedLog log;
  RefusingShell shell;
  norvu_lib::AppState state;
  state.sidecar_port.set(8555);
  auto context = norvu_lib::config::build_app_context();
  norvu_lib::Services services;
  services.shell = &shell;
  norvu_test::FakeOsServices os;
  norvu_lib::sidecar::Supervisor engine(os.services(), norvu_test::app_engine_config());
  norvu_test::FakeSubsystems fakes;
  // Built by hand because the shell must be the refusing one; the sidecar port set on state lets
  // the gallery try to open.
  norvu_lib::App app(
      services,
      {engine, fakes.updates, fakes.packages, fakes.watchdog, fakes.threads, fakes.desktop},
      os.services(), state, context, {"/opt/norvu/norvu"});
  norvu_lib::open_gallery_window(app);
  EXPECT_FALSE(shell.window_exists("gallery"));
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "gallery window failed: no display"),
            log.lines.end());
}

// open_in_main shows main in every case. Only a path with a leading slash is sent, as an
// open-in-main event to main with the path as its Json payload, so "settings" and the empty path
// send nothing.
TEST(OpenInMain, OnlyPathsWithALeadingSlashReachMain) {
  struct Row {
    std::string path;
    bool sent;
  };
  const Row rows[] = {{"/apps/12", true}, {"/", true}, {"settings", false}, {"", false}};
  for (const auto& r : rows) {
    ConfigHome home(true);
    norvu_test::FakeApp f{home.home.services()};
    f.shell.add_window("main", false);
    f.shell.add_window("gallery", true);
    norvu_lib::open_in_main(f.app, r.path);
    EXPECT_TRUE(f.shell.windows["main"].visible) << r.path;
    auto events = f.shell.events_named("open-in-main");
    if (r.sent) {
      ASSERT_EQ(events.size(), 1u) << r.path;
      EXPECT_EQ(events[0].target, "main");
      EXPECT_EQ(events[0].payload, norvu_lib::Json(r.path));
    } else {
      EXPECT_TRUE(events.empty()) << r.path;
    }
  }
  ConfigHome home(true);
  norvu_test::FakeApp f{home.home.services()};
  f.shell.add_window("main", false);
  // The system page goes the same way, with the path "/system".
  norvu_lib::open_system_page(f.app);
  auto events = f.shell.events_named("open-in-main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, norvu_lib::Json("/system"));
  EXPECT_TRUE(f.shell.windows["main"].visible);
}

}  // namespace
