#pragma once
// Driving the desktop from a test as a user and a tray host would: command-line tools started with
// this test's environment (its display and session bus), the tray's menu model exported on the
// session bus, and X windows found by title and closed as a window manager closes them. Free of
// GTK: everything goes through separate processes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_control.h"

namespace norvu_test {

// The object path of the tray's exported menu model.
inline constexpr const char* kTrayMenuPath = "/StatusNotifierItem/Menu";

// The tool's absolute path from PATH: children are started by path, never searched for. The name
// as given when no folder on PATH holds it.
std::string which(const std::string& name);

// Runs a tool (looked up with which) with this test's environment and gives its standard output;
// nullopt when it fails or outlives the timeout.
std::optional<std::string> run_tool(std::vector<std::string> argv, Clock::duration timeout = 20s);

// `gdbus call` on the session bus; the answer as gdbus prints it.
std::optional<std::string> gdbus_call(const std::string& dest, const std::string& path,
                                      const std::string& method,
                                      const std::vector<std::string>& args);

// The process's connection on the session bus that serves the tray's menu model.
std::optional<std::string> menu_owner(pid_t pid);

// The exported menu's items in order, with their ids: the label, or "-" for a separator.
std::vector<std::pair<int, std::string>> menu_items(const std::string& owner);

// Clicks the first menu item with this label, as a tray host does; false when there is none or
// the call failed.
bool click_menu_item(const std::string& owner, const std::string& label);

// The process's visible X windows (ids as xdotool prints them) whose title is exactly this.
std::vector<std::string> visible_windows(pid_t pid, const std::string& title);

// Sends the close request a window manager sends for a window's close button: a WM_PROTOCOLS
// client message carrying WM_DELETE_WINDOW.
bool send_close(const std::string& window);

}  // namespace norvu_test
