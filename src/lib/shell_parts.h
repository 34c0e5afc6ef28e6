#pragma once
// Entry points of the application shell's parts that start-up and the dispatcher call:
// main and gallery windows, tray and quit, autostart, watchdog, desktop utility commands.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "lib/app.h"
#include "platform/services.h"
#include "platform/web_shell.h"

namespace norvu_lib {

// Main and gallery windows.
void show_main_window(App& app);  // any thread
void open_gallery_window(App& app);
void open_system_page(App& app);
void open_in_main(App& app, const std::string& path);
void on_window_event(App& app, std::string_view label, platform::WindowEvent& event);

// Tray (a setup step; an error ends start-up).
Status build_tray(App& app);
struct TrayLabels {
  std::string open;
  std::string gallery;
  std::string quit;
  std::string gallery_title;
};
TrayLabels tray_labels();  // chosen anew at each call
std::string system_manager_label();
void handle_tray_menu_event(App& app, const std::string& id);  // main thread
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);
void on_quit_confirmed(App& app, bool confirmed);  // a thread of the dialog service

// Autostart.
std::optional<std::filesystem::path> autostart_marker_path();
void autostart_default_on(App& app);
bool autostart_get(App& app);
Result<bool> autostart_set(App& app, bool on);

// Watchdog thread (started by setup, never joined).
void start_watchdog(App& app);

// Desktop utility commands.
Status open_folder(App& app, const std::string& path);
Result<std::string> save_and_open_html(App& app, const std::string& html,
                                       const std::string& filename);
Json check_resources_ready();
Json check_path_types(const std::vector<std::string>& paths);
std::string get_device_id();

}  // namespace norvu_lib
