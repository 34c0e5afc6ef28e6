/*
 * Drives outside desktop tools as child processes for tests. which resolves a program on PATH,
 * run_tool runs it in a scratch directory and returns its stdout only on exit code 0, and every
 * other helper goes through it. gdbus_call wraps a session-bus call; menu_owner finds the
 * connection of a process that exports the tray menu, menu_items parses its layout with regexes
 * into id and label pairs, and click_menu_item sends a clicked event. visible_windows asks xdotool
 * for windows, and send_close runs a Python script that asks a window to close.
 */
#include "support/desktop_tools.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace norvu_test {

namespace fs = std::filesystem;

namespace {

// Run with python3 and the window's id as its argument.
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

}  // namespace

// Tries each absolute PATH entry in order and returns the first executable match; empty and
// relative entries are skipped, an unset PATH means /usr/bin:/bin, and no match returns the name
// unchanged.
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

// Returns nullopt both when the tool does not exit within `timeout` and when it exits with a
// nonzero code; stderr is never read.
std::optional<std::string> run_tool(std::vector<std::string> argv, Clock::duration timeout) {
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

// Takes each unique bus name, such as ':1.42', asks the bus for its process id, and returns the
// first name of `pid` that answers GetLayout on the tray menu path, since a process may own
// several connections.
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
    // The trailing comma keeps pid 12 from matching a reply of "uint32 123,".
    if (!owner || owner->find("uint32 " + std::to_string(pid) + ",") == std::string::npos) {
      continue;
    }
    if (gdbus_call(name, kTrayMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"})) {
      return name;
    }
  }
  return std::nullopt;
}

// GetLayout from the root with depth -1 returns every level; each "(id, {props})" is matched in
// text order, labelled items give their label, separators give "-", others are dropped. A failed
// call gives an empty list.
std::vector<std::pair<int, std::string>> menu_items(const std::string& owner) {
  std::vector<std::pair<int, std::string>> out;
  auto layout =
      gdbus_call(owner, kTrayMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  if (!layout) return out;
  std::regex item(R"(\((\d+), \{([^}]*)\})");
  std::regex label(R"('label': <'([^']*)'>)");
  std::regex separator(R"('type': <'separator'>)");
  for (auto it = std::sregex_iterator(layout->begin(), layout->end(), item);
       it != std::sregex_iterator(); ++it) {
    const std::string props = (*it)[2];
    std::smatch m;
    if (std::regex_search(props, m, label)) {
      out.emplace_back(std::stoi((*it)[1]), m[1]);
    } else if (std::regex_search(props, separator)) {
      out.emplace_back(std::stoi((*it)[1]), "-");
    }
  }
  return out;
}

// Clicks the first item whose label equals `label` exactly; false when none matches or the Event
// call fails.
bool click_menu_item(const std::string& owner, const std::string& label) {
  for (const auto& [id, text] : menu_items(owner)) {
    if (text == label) {
      return gdbus_call(owner, kTrayMenuPath, "com.canonical.dbusmenu.Event",
                        {std::to_string(id), "clicked", "<int32 0>", "0"})
          .has_value();
    }
  }
  return false;
}

// `title` is anchored as a regex, so its special characters keep their meaning; a failed search
// gives an empty list.
std::vector<std::string> visible_windows(pid_t pid, const std::string& title) {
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

// The script reads the window id with base 0, so decimal or 0x hex both work; true means only that
// python3 exited 0, not that the window closed.
bool send_close(const std::string& window) {
  ScratchDir dir("norvu-close");
  std::ofstream(dir.path() / "close.py") << kCloseScript;
  return run_tool({"python3", (dir.path() / "close.py").string(), window}).has_value();
}

}  // namespace norvu_test
