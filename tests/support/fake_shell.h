#pragma once
// Recording fakes of the platform layer. Each records what the core asked of it; answers are
// set by the test. Thread-safe: workers of the core call them too. post() runs the closure at
// once on the calling thread unless manual_main_loop is set, then run_posted() runs them.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "config/context.h"
#include "desktop/main_window.h"
#include "engine/supervisor.h"
#include "platform/page_host.h"
#include "platform/services.h"
#include "platform/shortcuts.h"
#include "platform/web_shell.h"
#include "support/fake_os.h"
#include "support/fake_subsystems.h"
#include "update/manager.h"

namespace norvu_test {

using norvu_lib::Json;
using norvu_lib::Result;
using norvu_lib::Status;
namespace platform = norvu_lib::platform;

struct FakeWindow {
  platform::WindowDef def;
  std::string url;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  std::optional<platform::MonitorInfo> monitor = platform::MonitorInfo{1920, 1040, 1.0};
  platform::Size outer{1280, 720};
  std::vector<std::string> scripts;
  std::vector<std::string> ops;  // "show", "hide", "unminimize", "focus", "center", "size WxH", ...
  std::string app_id;            // set_app_id
  std::string icon;              // the picture's bytes given to set_icon
};

struct EmittedEvent {
  std::string target;  // empty: every page
  std::string event;
  Json payload;
};

class FakeShell : public platform::WebShell,
                  public platform::Dialogs,
                  public platform::Clipboard,
                  public platform::Notifications,
                  public platform::Tray,
                  public platform::Autostart,
                  public platform::LinkOpener,
                  public platform::DeepLinks,
                  public platform::Shortcuts,
                  public platform::WindowControl,
                  public platform::PopupMenus,
                  public platform::FilePickers,
                  public platform::ImageCodec,
                  public platform::ClipboardText,
                  public platform::NoticeBoard {
 public:
  // --- test controls and records (lock with mu when reading from a test while workers run) ---
  mutable std::recursive_mutex mu;
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<EmittedEvent> events;
  std::vector<std::string> navigations;  // "label url"
  bool manual_main_loop = false;
  // What main_loop_waiting() answers (none: false).
  std::function<bool()> loop_waiting;
  std::deque<std::function<void()>> posted;
  // after_first_load: the waits asked for ("label <ms>"); their work runs as posted work does,
  // unless hold_first_loads is set, then it waits for first_loads_done().
  std::vector<std::string> first_load_waits;
  bool hold_first_loads = false;
  std::vector<std::function<void()>> held_first_loads;
  void first_loads_done();
  std::optional<int> exit_code;
  // Called on every exit request, so a test can put the exit in one sequence with other calls.
  std::function<void(int)> on_exit;
  bool fail_window_ops = false;

  std::vector<platform::MessageDialog> messages;
  bool hold_messages = false;
  std::vector<platform::ConfirmDialog> confirms;
  std::function<void(bool)> pending_confirm;
  std::optional<std::string> folder_answer;
  std::string clipboard_text;
  std::vector<std::pair<std::string, std::string>> notices;
  std::optional<std::string> notify_error;  // notify() records nothing and answers this
  // Called with every event as it is recorded (under mu), so a test can put events in one
  // sequence with other calls.
  std::function<void(const EmittedEvent&)> on_emit;
  std::optional<platform::TraySpec> tray;
  std::optional<std::string> tray_error;

  Result<bool> autostart_state = false;
  std::optional<std::string> autostart_enable_error;
  std::optional<std::string> autostart_disable_error;
  int autostart_enable_calls = 0;
  int autostart_disable_calls = 0;
  int autostart_query_calls = 0;

  std::vector<std::string> opened_urls;
  std::vector<std::string> opened_paths;
  std::vector<std::string> opened_folders;
  std::optional<std::string> open_error;

  std::optional<std::vector<std::string>> launch;
  std::function<void(const Json&)> deep_link_listener;
  int scheme_registrations = 0;

  bool native_windows = true;               // has_native_window's answer
  std::optional<std::string> icon_error;    // set_icon fails with it
  std::optional<std::string> create_error;  // create_window fails with it

  // Launchers: the folders given; a write records the launcher and writes the file (a line of the
  // title), so removal and renaming meet real files. The n-th write (1-based) fails when
  // shortcut_fail_at names it; retitle fails for the files in retitle_fails.
  std::vector<std::filesystem::path> shortcut_folders;
  std::vector<std::pair<std::filesystem::path, platform::ShortcutSpec>> shortcut_writes;
  std::optional<int> shortcut_fail_at;
  std::vector<std::pair<std::filesystem::path, std::string>> retitles;
  std::vector<std::filesystem::path> retitle_fails;
  std::vector<std::string> forgotten;

  // Page services' primitives.
  bool clipboard_empty = false;                           // read_text_if_any answers none
  std::map<uint32_t, platform::Notice> open_notice_list;  // shown and not closed
  uint32_t next_notice = 1;
  std::vector<uint32_t> closed_notices;
  std::string tray_tooltip;
  std::optional<platform::Icon> tray_icon;
  bool tray_visible = true;
  std::vector<std::string> shown_items;  // show_item's paths
  std::optional<std::string> show_item_error;
  std::map<std::string, platform::WindowFacts, std::less<>> facts;  // by label; default facts else
  std::vector<platform::MonitorFacts> monitor_list;
  platform::Point cursor{10, 20};
  bool dark = false;
  std::vector<std::string> inspector_toggles;
  // Popups and pickers wait for the test's answer.
  std::vector<std::pair<std::string, std::vector<platform::MenuEntry>>> popups;
  std::function<void(Result<std::optional<std::string>>)> pending_popup;
  std::vector<platform::FileDialog> pickers;
  std::function<void(std::optional<std::vector<std::string>>)> pending_picker;
  std::function<void()> pending_message;
  // decode_image: the bytes "WxH" (decimal) decode to a picture of that size whose every pixel is
  // the byte 7; anything else fails.
  std::vector<std::string> decoded;

  void add_window(const std::string& label, bool visible = true);
  std::vector<EmittedEvent> events_named(const std::string& name) const;
  void run_posted();

  // WebShell
  Status create_window(const platform::WindowDef& def) override;
  bool window_exists(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status center(std::string_view label) override;
  Status set_size(std::string_view label, platform::Size logical) override;
  Status close(std::string_view label) override;
  Status navigate(std::string_view label, const std::string& url) override;
  Status eval(std::string_view label, const std::string& script) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_maximized(std::string_view label) override;
  Result<std::optional<platform::MonitorInfo>> current_monitor(std::string_view label) override;
  Result<platform::Size> outer_size(std::string_view label) override;
  Status open_devtools(std::string_view label) override;
  Status set_title(std::string_view label, const std::string& title) override;
  Status set_icon(std::string_view label, const std::string& image) override;
  bool has_native_window(std::string_view label) override;
  // Like a window manager, takes the identity only before the window is first shown.
  Status set_app_id(std::string_view label, const std::string& app_id) override;
  Status emit_all(std::string_view event, const Json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override { return true; }
  bool main_loop_waiting() const override { return loop_waiting && loop_waiting(); }
  void after_first_load(std::string_view label, std::chrono::milliseconds at_most,
                        std::function<void()> fn) override;
  void exit(int code) override;

  // Dialogs
  // Records the message; the fake closes it at once unless hold_messages is set, then
  // pending_message closes it.
  void message(const platform::MessageDialog& dialog, std::function<void()> on_closed) override;
  void confirm(const platform::ConfirmDialog& dialog, std::function<void(bool)> on_answer) override;
  std::optional<std::string> pick_folder() override;
  // Clipboard
  Result<std::string> read_text() override;
  Status write_text(const std::string& text) override;
  // Notifications
  Status notify(const std::string& title, const std::string& body) override;
  // Tray
  Status create(platform::TraySpec spec) override;
  // Autostart
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;
  // LinkOpener
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  Status open_folder(const std::string& path) override;
  // DeepLinks
  std::optional<std::vector<std::string>> launch_urls() override;
  Status register_schemes() override;
  void on_new_url(std::function<void(const Json&)> listener) override;
  void handle_args(const std::vector<std::string>& args) override;
  // Shortcuts
  std::vector<std::filesystem::path> folders() override;
  std::string_view extension() const override { return ".desktop"; }
  Status write(const std::filesystem::path& file, const platform::ShortcutSpec& spec) override;
  Status retitle(const std::filesystem::path& file, const std::string& title) override;
  void forget(const std::string& app_id) override;
  // Clipboard, notifications, tray, opener: the page services' additions
  Result<std::optional<std::string>> read_text_if_any() override;
  Result<uint32_t> show_notice(const platform::Notice& notice) override;
  Status close_notice(uint32_t id) override;
  std::vector<uint32_t> open_notices() override;
  Status set_tooltip(const std::string& tooltip) override;
  Status set_icon(const platform::Icon& icon) override;
  Status set_visible(bool visible) override;
  Status show_item(const std::string& path) override;
  // WindowControl
  Result<platform::WindowFacts> window_facts(std::string_view label) override;
  Result<std::optional<platform::MonitorFacts>> window_monitor(std::string_view label) override;
  Result<std::optional<platform::MonitorFacts>> primary_monitor() override;
  Result<std::vector<platform::MonitorFacts>> monitors() override;
  Result<platform::Point> cursor_position() override;
  Result<bool> prefers_dark() override;
  Status toggle_maximize(std::string_view label) override;
  Result<platform::WebViewBounds> webview_bounds(std::string_view label) override;
  Status toggle_inspector(std::string_view label) override;
  // PopupMenus, FilePickers, ImageCodec
  void popup(std::string_view label, const std::vector<platform::MenuEntry>& entries,
             std::function<void(Result<std::optional<std::string>>)> on_chosen) override;
  void pick_files(const platform::FileDialog& dialog,
                  std::function<void(std::optional<std::vector<std::string>>)> on_answer) override;
  Result<platform::Icon> decode_image(std::string_view bytes, uint64_t max_pixels) override;

 private:
  FakeWindow* find(std::string_view label);
  Status op(std::string_view label, const std::string& name);
};

// An engine supervisor for an App of a test: over the App's services, never asking the tool
// packages whether the elevated routes must download them.
norvu_lib::sidecar::SupervisorConfig app_engine_config();

// An App over a shell of the test's own (a FakeShell that records or fails more), with its own
// state, context and engine supervisor, over fake OS services (`os`) unless it is given others.
struct AppOver {
  FakeOsServices os;
  norvu_lib::AppState state;
  norvu_lib::config::AppContext context = norvu_lib::config::build_app_context();
  // No updater service: no check, download or install ever starts.
  norvu_lib::update::Manager updates{norvu_lib::update::default_deps()};
  norvu_lib::sidecar::Supervisor engine;
  // What the setup step alone asks for: recorded in `calls`; threads run inline.
  CallLog calls;
  FakePackages packages{calls};
  FakeWatchdog watchdog{calls};
  FakeThreads threads{calls};
  // As the program does: the subsystems reach the desktop through the App.
  norvu_lib::ProgramDesktopCalls desktop;
  norvu_lib::App app;
  explicit AppOver(FakeShell& shell, std::vector<std::string> args = {"/opt/norvu/norvu"});
  AppOver(FakeShell& shell, const platform::OsServices& services,
          std::vector<std::string> args = {"/opt/norvu/norvu"});
};

// An App over one FakeShell with its own state, context and engine supervisor, over fake OS
// services (`os`) unless it is given others.
struct FakeApp {
  FakeOsServices os;
  FakeShell shell;
  norvu_lib::AppState state;
  norvu_lib::config::AppContext context = norvu_lib::config::build_app_context();
  // No updater service: no check, download or install ever starts.
  norvu_lib::update::Manager updates{norvu_lib::update::default_deps()};
  norvu_lib::sidecar::Supervisor engine;
  // What the setup step alone asks for: recorded in `calls`; threads run inline.
  CallLog calls;
  FakePackages packages{calls};
  FakeWatchdog watchdog{calls};
  FakeThreads threads{calls};
  // As the program does: the subsystems reach the desktop through the App.
  norvu_lib::ProgramDesktopCalls desktop;
  norvu_lib::App app;
  explicit FakeApp(std::vector<std::string> args = {"/opt/norvu/norvu"});
  explicit FakeApp(const platform::OsServices& services,
                   std::vector<std::string> args = {"/opt/norvu/norvu"});
};

}  // namespace norvu_test
