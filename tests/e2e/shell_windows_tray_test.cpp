// The real program under a display: closing "main" hides it, the tray menu (driven through the
// menu model the program exports on the session bus) brings it back, opens the gallery once, and
// quits with or without the running-jobs question.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_harness.h"
#include "support/engine_control.h"

extern char** environ;

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/com_norvu_desktop/Menu";

// Sends the close request a window manager sends when the user clicks a window's close button:
// a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW.
constexpr const char* kCloseScript = R"PY(
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong),
                ('message_type', ctypes.c_ulong), ('format', ctypes.c_int),
                ('l', ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(2)
win = int(sys.argv[1], 0)
ev = Event()
ev.xclient.type = 33
ev.xclient.window = win
ev.xclient.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
ev.xclient.format = 32
ev.xclient.l[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
ev.xclient.l[1] = 0
x.XSendEvent(d, win, 0, 0, ctypes.byref(ev))
x.XFlush(d)
x.XCloseDisplay(d)
)PY";

// Runs a tool with this test's environment (display and session bus) and gives its output.
// The tool's absolute path from PATH: children are started by path, never searched for.
std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

std::optional<std::string> run_tool(std::vector<std::string> argv, Clock::duration timeout = 20s) {
  argv.front() = which(argv.front());
  ScratchDir dir("norvu-tool");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  Child child(argv, env, dir.path(), dir.path() / "out", dir.path() / "err");
  auto code = child.wait_exit(timeout);
  if (!code || *code != 0) return std::nullopt;
  return read_file(dir.path() / "out");
}

std::optional<std::string> gdbus_call(const std::string& dest, const std::string& path,
                                      const std::string& method,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", dest,
                                "--object-path", path,   "--method",  method};
  // A connection that never answers must not hold the test up.
  argv.insert(argv.begin() + 3, {"--timeout", "3"});
  // "--" keeps an argument such as -1 from reading as an option.
  argv.push_back("--");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv, 5s);
}

// The program's connection on the session bus: the one owned by its process that serves the
// tray's menu model.
std::optional<std::string> menu_owner(pid_t pid) {
  auto names = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.ListNames", {});
  if (!names) return std::nullopt;
  std::regex unique("'(:[0-9.]+)'");
  for (auto it = std::sregex_iterator(names->begin(), names->end(), unique);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    auto owner = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
    if (!owner || owner->find("uint32 " + std::to_string(pid) + ",") == std::string::npos) {
      continue;
    }
    auto layout =
        gdbus_call(name, kMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
    if (layout) return name;
  }
  return std::nullopt;
}

// The menu item id of a label, read from the exported layout.
std::optional<int> menu_item(const std::string& owner, const std::string& label) {
  auto layout = gdbus_call(owner, kMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  if (!layout) return std::nullopt;
  std::regex item(R"(\((\d+), \{([^}]*)\})");
  for (auto it = std::sregex_iterator(layout->begin(), layout->end(), item);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[2].str().find("'label': <'" + label + "'>") != std::string::npos) {
      return std::stoi((*it)[1]);
    }
  }
  return std::nullopt;
}

bool click(const std::string& owner, const std::string& label) {
  auto id = menu_item(owner, label);
  if (!id) return false;
  return gdbus_call(owner, kMenuPath, "com.canonical.dbusmenu.Event",
                    {std::to_string(*id), "clicked", "<int32 0>", "0"})
      .has_value();
}

// Visible top-level X windows of a process with this title.
std::vector<std::string> windows_named(pid_t pid, const std::string& title) {
  auto out = run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                       "^" + title + "$"});
  std::vector<std::string> ids;
  if (!out) return ids;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

bool send_close(const std::string& window) {
  ScratchDir dir("norvu-close");
  std::ofstream(dir.path() / "close.py") << kCloseScript;
  return run_tool({"python3", (dir.path() / "close.py").string(), window}).has_value();
}

// The toplevel X window of a labelled window: the program's visible window with that title whose
// size is the one the window reported (GTK's helper windows carry the program's name too).
std::vector<std::string> toplevel(const NorvuProcess& p, const std::string& label,
                                  const std::string& title) {
  std::vector<std::string> out;
  auto fact = p.last_visibility(label);
  if (!fact) return out;
  const std::string size = "Geometry: " + std::to_string((*fact)["width"].get<int>()) + "x" +
                           std::to_string((*fact)["height"].get<int>());
  for (const auto& w : windows_named(p.pid(), title)) {
    auto geometry = run_tool({"xdotool", "getwindowgeometry", w});
    if (geometry && geometry->find(size) != std::string::npos) out.push_back(w);
  }
  return out;
}

bool visible(const NorvuProcess& p, const std::string& label, bool want) {
  auto v = p.last_visibility(label);
  return v && (*v)["visible"] == want;
}

struct Shell : ::testing::Test {
  std::unique_ptr<NorvuProcess> p;
  std::string owner;

  void start(EngineControl control = {}) {
    NorvuOptions o;
    o.env = {{"LANGUAGE", "en"}};
    o.control = std::move(control);
    p = std::make_unique<NorvuProcess>(std::move(o));
    ASSERT_TRUE(p->wait_window("main", "load-finished", 60s, [](const Json& f) {
      return f.value("url", "").rfind("http://localhost:8555", 0) == 0;
    })) << "the engine's interface never loaded";
    std::optional<std::string> found;
    ASSERT_TRUE(poll_until([&] { return (found = menu_owner(p->pid())).has_value(); }, 20s, 200ms))
        << "the tray menu was not exported on the session bus";
    owner = *found;
  }
};

TEST_F(Shell, CloseHidesMainAndTheTrayBringsItBack) {
  start();
  ASSERT_TRUE(poll_until([&] { return visible(*p, "main", true); }, 20s));
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : toplevel(*p, "main", "norvu")) send_close(w);
        return visible(*p, "main", false);
      },
      10s, 200ms));
  EXPECT_TRUE(p->running());
  EXPECT_TRUE(p->engine_pid().has_value());

  ASSERT_TRUE(click(owner, "Open norvu"));
  EXPECT_TRUE(poll_until([&] { return visible(*p, "main", true); }, 10s));
  EXPECT_TRUE(p->running());
}

TEST_F(Shell, GalleryOpensOnceAndASecondRequestReusesIt) {
  start();
  ASSERT_TRUE(click(owner, "norvu Gallery"));
  auto loaded = p->wait_window("gallery", "load-finished", 30s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["url"], "http://localhost:8555/#/gallery");

  // Hide "main" first: the menu's choices are handled in order, so once "main" is shown again by
  // the choice after it, the second gallery request has been handled too.
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : toplevel(*p, "main", "norvu")) send_close(w);
        return visible(*p, "main", false);
      },
      10s, 200ms));
  ASSERT_TRUE(click(owner, "norvu Gallery"));
  ASSERT_TRUE(click(owner, "Open norvu"));
  ASSERT_TRUE(poll_until([&] { return visible(*p, "main", true); }, 10s));
  int created = 0, loads = 0;
  for (const auto& f : p->window_facts()) {
    if (f.value("label", "") != "gallery") continue;
    if (f.value("event", "") == "created") ++created;
    if (f.value("event", "") == "load-finished") ++loads;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(windows_named(p->pid(), "norvu Gallery").empty());
}

TEST_F(Shell, QuitWithoutJobsStopsTheEngineAndExitsZero) {
  start();
  auto engine = p->engine_pid();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(click(owner, "Quit"));
  EXPECT_EQ(p->wait_exit(20s), 0);
  EXPECT_TRUE(p->engine().wait_event("shutdown", 10s));
  EXPECT_TRUE(poll_until([&] { return !process_alive(*engine); }, 10s));
}

TEST_F(Shell, QuitWithRunningJobsAsksCancelKeepsEverythingConfirmQuits) {
  EngineControl control;
  EngineReply three;
  three.body = "3";
  control.reply("/api/v2/system/jobs/running-count", three);
  start(control);
  auto engine = p->engine_pid();
  ASSERT_TRUE(engine);

  ASSERT_TRUE(click(owner, "Quit"));
  std::vector<std::string> question;
  ASSERT_TRUE(
      poll_until([&] { return !(question = windows_named(p->pid(), "Quit norvu")).empty(); }, 10s))
      << "no question was shown";
  // Closing the question is the cancelling answer. A question that is mapped but not yet
  // listening for the request ignores it: ask again until it is gone.
  ASSERT_TRUE(poll_until(
      [&] {
        auto open = windows_named(p->pid(), "Quit norvu");
        for (const auto& w : open) send_close(w);
        return open.empty();
      },
      10s, 200ms));
  EXPECT_FALSE(p->wait_exit(2s).has_value());
  EXPECT_TRUE(process_alive(*engine));
  EXPECT_TRUE(p->engine().events_named("shutdown").empty());

  ASSERT_TRUE(click(owner, "Quit"));
  ASSERT_TRUE(
      poll_until([&] { return !(question = windows_named(p->pid(), "Quit norvu")).empty(); }, 10s));
  // The confirming button is the question's default.
  run_tool({"xdotool", "windowfocus", "--sync", question.back()});
  run_tool({"xdotool", "key", "--window", question.back(), "Return"});
  EXPECT_EQ(p->wait_exit(20s), 0);
  EXPECT_TRUE(p->engine().wait_event("shutdown", 10s));
  EXPECT_TRUE(poll_until([&] { return !process_alive(*engine); }, 10s));
}

TEST(ShellWatchdog, HungMainThreadEndsTheProgramWithThree) {
  NorvuOptions o;
  // Test-only switches of the watchdog: a 100 ms check interval, and a main loop that hangs.
  o.env = {{"NORVU_TEST_WATCHDOG_INTERVAL_MS", "100"}, {"NORVU_TEST_BLOCK_MAIN_THREAD", "1"}};
  NorvuProcess p(std::move(o));
  EXPECT_EQ(p.wait_exit(60s), 3);
  const std::string log = p.log_text();
  const auto warn = log.find("[WATCHDOG] main thread slow for 15s (last app-window step: )");
  const auto error = log.find(
      "[WATCHDOG] main thread not responding for 45s (last app-window step: ) \u2014 exiting");
  EXPECT_NE(warn, std::string::npos) << log;
  EXPECT_NE(error, std::string::npos) << log;
  EXPECT_LT(warn, error);
}

}  // namespace
}  // namespace norvu_test
