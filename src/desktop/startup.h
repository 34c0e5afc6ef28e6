#pragma once
// Start-up: the launch kind, the window-state filter and the setup step that runs once when the
// event loop is ready. The process entry and the application build live in main.cpp, the only
// place that knows the GTK backend.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/log.h"
#include "common/result.h"

namespace norvu_lib {

// The log as the program opens it: norvu.log in the identifier's folder below the state folder
// (standard output only when that folder is unknown), threshold info, the file's size cap.
log::Options program_log_options(platform::Paths& paths);

// Whether a window's size and maximized state are remembered: not for app windows ("app-...").
bool window_state_filter(std::string_view label);

// The neighbours the setup step calls, in one place so a test can record the order. The defaults
// are the real entry points.
struct SetupSteps {
  std::function<void(App&)> start_watchdog;
  std::function<void(App&)> autostart_default_on;
  std::function<bool(const std::vector<std::string>&)> find_app_link_arg;
  std::function<void(App&)> show_main_window;
  std::function<Status(App&)> build_tray;
  std::function<void(App&, const Json&)> on_deep_link_event;
  std::function<void(App&, const std::vector<std::string>&)> handle_deep_links;
  std::function<Result<std::string>(App&)> get_workspace_path;
  std::function<void(App&)> provision_tool_packages;
  std::function<Status(App&, const std::string&)> setup_shell_env;
  std::function<void(App&, std::string)> spawn_engine_start;
  // Before the first show of a launch that runs the start-up update step: the step owns the
  // update checks' guard, so the first on-show check cannot run beside it.
  std::function<void(App&)> hold_update_checks;
  std::function<void(App&, std::string)> startup_update_task;  // runs on a thread of its own
  std::function<void(App&)> spawn_update_check_loop;
  // Starts a detached thread; failing to create one ends the process.
  std::function<void(std::function<void()>)> spawn_thread;
};
SetupSteps default_setup_steps();

// The setup step. An error is the failing step's text; the caller ends the process with it.
Status setup_app(App& app, const SetupSteps& steps);
Status setup_app(App& app);

// "Failed to setup app: error encountered during setup hook: {}"
std::string setup_failure_message(std::string_view error);

// What follows a setup error: the user is told before the process ends. The error goes to the log
// (as the fatal message), and into a message dialog; once the dialog is closed, `end` runs with
// the error (by default the fatal end with the fatal message). Returns at once: the dialog needs
// the event loop, which goes on meanwhile with whatever setup had started.
void end_after_setup_error(App& app, const std::string& error,
                           std::function<void(const std::string& error)> end = {});

}  // namespace norvu_lib
