#pragma once
// The main window (first-show sizing, close-to-hide), the gallery window and the pages opened in
// the main window.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "platform/web_shell.h"

namespace norvu_lib {

// Shows, restores and focuses "main" (sized by the first-show rule the first time), then lets the
// update manager check. Any thread.
void show_main_window(App& app);
// The desktop calls as the program makes them.
class ProgramDesktopCalls final : public DesktopCalls {
 public:
  void show_main_window(App& app) override { norvu_lib::show_main_window(app); }
};
// The gallery on the engine's page: focused when it exists; the main window while no engine runs.
void open_gallery_window(App& app);
// The system page in the main window.
void open_system_page(App& app);
// Shows the main window and asks its page to open `path` (only a path, "/...").
void open_in_main(App& app, const std::string& path);
// Closing "main" only hides it: the program lives on in the tray.
void on_window_event(App& app, std::string_view label, platform::WindowEvent& event);

// Size given to a fresh or oversized main window on a work area of W x H logical pixels.
platform::Size first_show_size(double work_width, double work_height);
// Window-state file of the shell; none when the configuration folder is unknown. Its absence makes
// the main window's first show a fresh one.
std::optional<std::filesystem::path> window_state_file(platform::Paths& paths);
// The web views' cookies and storage, shared by the main and gallery windows, made private to this
// user; none (the views keep them in memory) when the folder is unknown or cannot be made so.
std::optional<std::filesystem::path> website_data_dir(platform::Paths& paths);

}  // namespace norvu_lib
