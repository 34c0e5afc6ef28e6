#pragma once
// Start-up: the launch kind, the window-state filter and the setup step that runs once when the
// event loop is ready. The process entry and the application build live in main.cpp, the only
// place that knows the GTK backend.

#include <functional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/log.h"
#include "common/result.h"

namespace norvu_lib {

// The log as the program opens it: norvu.log in the identifier's folder below the state folder
// (standard output only when that folder is unknown), threshold info, the file's size cap.
log::Options program_log_options(platform::Paths& paths);

// Whether a window's size and maximized state are remembered: not for app windows ("app-...").
bool window_state_filter(std::string_view label);

// The setup step. An error is the failing step's text; the caller ends the process with it.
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
