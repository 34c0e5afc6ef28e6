#pragma once
// The GTK3 + WebKitGTK 4.1 shell: windows with web views, the IPC bridge, events, the embedded
// assets on the shell's own scheme, dialogs, clipboard, notifications, tray and link opener.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/page_host.h"
#include "platform/services.h"
#include "platform/web_shell.h"

namespace norvu_lib::platform::gtk {

using CommandReply = std::function<void(Result<Json>)>;

// The decisions the shell leaves to the program. A check that was not given refuses.
struct Handlers {
  // The permission check in front of every call: window label, calling frame's origin, command.
  std::function<bool(std::string_view label, std::string_view origin, std::string_view command)>
      acl;
  // The error text of a refused call.
  std::function<std::string(std::string_view command)> acl_refusal;
  // The dispatcher of the commands and page services; false when the name is unknown. key_order
  // reads an argument's keys in the page's order from the message's own text, during the call only.
  std::function<bool(const PageCaller& caller, const std::string& command, const InputJson& args,
                     CommandReply reply, const ArgKeyOrder& key_order)>
      commands;
  // Every window event, on the main thread.
  std::function<void(std::string_view label, WindowEvent& event)> window_events;
  // Whether a window's size and maximized state are remembered.
  std::function<bool(std::string_view label)> window_state_filter;
  // Whether a page may hand this address to the system's handler.
  std::function<bool(std::string_view url)> link_allowed;
  // Whether the page at this address in this window gets the service; without it the web view
  // keeps its own behaviour (its dialogs inside the view, notifications refused, links followed
  // in place).
  std::function<bool(std::string_view label, std::string_view url, PageService service)>
      page_service;
};

struct Options {
  // The program's names: the notifications' application name, the page dialogs' title and the
  // tray icon's identifier.
  std::string product_name;
  std::string identifier;
  // The icon of every window and of the tray; none: GTK's.
  Icon default_icon;
  // Cookies (cookies.sqlite) and the pages' storage, shared by every window; empty: kept in
  // memory only.
  std::filesystem::path website_data_dir;
  // The program's own pages: scheme and host of their origin ("<scheme>://<host>/path"), served
  // from load_asset (the decoded bytes of a path, none when it has none). No scheme: not served.
  std::string asset_scheme;
  std::string asset_host;
  std::function<std::optional<std::vector<uint8_t>>(std::string_view path)> load_asset;
  // The window made (hidden) once the loop runs, before on_ready; none: no window.
  std::optional<WindowDef> main_window;
  // The message a failure to make that window, or an error from on_ready, ends the process with;
  // none: the error itself.
  std::function<std::string(std::string_view error)> failure_text;
  Handlers handlers;
  // .window-state.json; empty: nothing is remembered.
  std::filesystem::path window_state_file;
  // Hands an address to the system's handler; empty: GIO's default handler. Tests record instead.
  std::function<Status(const std::string& uri)> launch_uri;
  // A file the shell appends its window facts to (tests read them); empty: none written.
  std::filesystem::path window_report;
};

// The web engine's version, "2.44.3".
std::string web_engine_version();

class GtkShell final : public WebShell,
                       public Dialogs,
                       public Clipboard,
                       public Notifications,
                       public Tray,
                       public LinkOpener,
                       public WindowControl,
                       public PopupMenus,
                       public FilePickers,
                       public ImageCodec,
                       public ClipboardText,
                       public NoticeBoard {
 public:
  // Replaces the options' handlers; before run only (the program's need the shell to exist).
  void set_handlers(Handlers handlers);

  // gtk_init_check, after the display's quirks are worked around; false when no display can be
  // opened. Call before any thread starts.
  static bool init(int* argc, char*** argv);

  explicit GtkShell(Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the event loop on the calling (main) thread: creates the configured main window, then
  // calls on_ready once; an error of either is fatal. Returns the code given to exit().
  int run(const std::function<Status()>& on_ready);

  // WebShell
  Status create_window(const WindowDef& def) override;
  bool window_exists(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status center(std::string_view label) override;
  Status set_size(std::string_view label, Size logical) override;
  Status close(std::string_view label) override;
  Status navigate(std::string_view label, const std::string& url) override;
  Status eval(std::string_view label, const std::string& script) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<bool> is_minimized(std::string_view label) override;
  Result<bool> is_maximized(std::string_view label) override;
  Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) override;
  Result<Size> outer_size(std::string_view label) override;
  Status open_devtools(std::string_view label) override;
  Status set_title(std::string_view label, const std::string& title) override;
  Status set_icon(std::string_view label, const std::string& image) override;
  bool has_native_window(std::string_view label) override;
  Status set_app_id(std::string_view label, const std::string& app_id) override;
  Status emit_all(std::string_view event, const Json& payload) override;
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  bool main_loop_waiting() const override;
  void after_first_load(std::string_view label, std::chrono::milliseconds at_most,
                        std::function<void()> fn) override;
  void exit(int code) override;

  // Dialogs
  void message(const MessageDialog& dialog, std::function<void()> on_closed = {}) override;
  void confirm(const ConfirmDialog& dialog, std::function<void(bool)> on_answer) override;
  std::optional<std::string> pick_folder() override;
  // Clipboard
  Result<std::string> read_text() override;
  Status write_text(const std::string& text) override;
  Result<std::optional<std::string>> read_text_if_any() override;
  // Notifications
  Status notify(const std::string& title, const std::string& body) override;
  Result<uint32_t> show_notice(const Notice& notice) override;
  Status close_notice(uint32_t id) override;
  std::vector<uint32_t> open_notices() override;
  // Tray
  Status create(TraySpec spec) override;
  Status set_tooltip(const std::string& tooltip) override;
  Status set_icon(const Icon& icon) override;
  Status set_visible(bool visible) override;
  // LinkOpener
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  Status open_folder(const std::string& path) override;
  Status show_item(const std::string& path) override;
  // WindowControl
  Result<WindowFacts> window_facts(std::string_view label) override;
  Result<std::optional<MonitorFacts>> window_monitor(std::string_view label) override;
  Result<std::optional<MonitorFacts>> primary_monitor() override;
  Result<std::vector<MonitorFacts>> monitors() override;
  Result<Point> cursor_position() override;
  Result<bool> prefers_dark() override;
  Status toggle_maximize(std::string_view label) override;
  Result<WebViewBounds> webview_bounds(std::string_view label) override;
  Status toggle_inspector(std::string_view label) override;
  // PopupMenus
  void popup(std::string_view label, const std::vector<MenuEntry>& entries,
             std::function<void(Result<std::optional<std::string>>)> on_chosen) override;
  // FilePickers
  void pick_files(const FileDialog& dialog,
                  std::function<void(std::optional<std::vector<std::string>>)> on_answer) override;
  // ImageCodec
  Result<Icon> decode_image(std::string_view bytes, uint64_t max_pixels) override;

  // The backend's own state, shared by its source files only.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvu_lib::platform::gtk
