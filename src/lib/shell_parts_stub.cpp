// Placeholder bodies until the application shell's parts land.
#include "lib/dispatcher.h"
#include "lib/shell_parts.h"

namespace norvu_lib {

// Does nothing unless a window labelled main exists; the results of show and set_focus are
// dropped, so a window that cannot be raised or focused goes unreported.
void show_main_window(App& app) {
  auto& shell = app.shell();
  if (!shell.window_exists("main")) return;
  (void)shell.show("main");
  (void)shell.set_focus("main");
}
void open_gallery_window(App&) {}
void open_system_page(App&) {}
void open_in_main(App&, const std::string&) {}
void on_window_event(App&, std::string_view, platform::WindowEvent&) {}
// Returns an empty Status, which the setup step treats as success, so start-up carries on without
// a tray.
Status build_tray(App&) { return {}; }
void autostart_default_on(App&) {}
bool autostart_get(App&) { return false; }
// autostart_set, open_folder and save_and_open_html fail with not_built_error naming the command,
// while autostart_get always answers off.
Result<bool> autostart_set(App&, bool) { return make_error(not_built_error("autostart_set")); }
void start_watchdog(App&) {}
Status open_folder(App&, const std::string&) { return make_error(not_built_error("open_folder")); }
Result<std::string> save_and_open_html(App&, const std::string&, const std::string&) {
  return make_error(not_built_error("save_and_open_html"));
}
Json check_resources_ready() { return Json::object(); }
Json check_path_types(const std::vector<std::string>&) { return Json::array(); }
std::string get_device_id() { return std::string(16, '0'); }

}  // namespace norvu_lib
