#pragma once
// The web-view shell as the core sees it: windows by label, their web views, events to pages,
// and the main thread. The GTK backend lives in platform/gtk; tests use tests/support fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace norvu_lib::platform {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Raw RGBA pixels, rows from the top.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// A window with a web view. Sizes are logical pixels; a size set is the inner (client) size.
struct WindowDef {
  std::string label;
  std::string url;  // absolute address: the shell's own asset origin or http(s)
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  std::optional<Rgba> background;
  // The page may call the program's commands and hears its events. Without it the window's pages
  // get no bridge at all.
  bool bridge = true;
};

struct Size {
  double width = 0;
  double height = 0;
};

// Work area (screen minus panels) in physical pixels, with the scale factor that maps logical to
// physical pixels.
struct MonitorInfo {
  double work_width = 0;
  double work_height = 0;
  double scale = 1.0;
};

// What a page reaches of the shell without the bridge: its script dialogs (alert, confirm,
// prompt) as the shell's message dialogs, its notifications through the notification service, and
// the links it opens outside (a _blank, Ctrl- or Shift-click) in the system's handler.
enum class PageService { Dialogs, Notifications, OpenLinks };

// Who calls over the bridge: the window, the calling frame's origin, and the page: a number the
// shell gives each page a window loads, never used twice in a process.
struct PageCaller {
  std::string label;
  std::string origin;
  uint64_t page = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;  // a CloseRequested handler sets it to keep the window
};

// Every window operation may be called from any thread. Off the main thread the backend carries it
// out on the main thread and waits for it (bounded; a time-out is an error). Operations on a label
// that has no window answer an error.
class WebShell {
 public:
  virtual ~WebShell() = default;

  virtual Status create_window(const WindowDef& def) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  // The labels of every window there is now.
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status center(std::string_view label) = 0;
  virtual Status set_size(std::string_view label, Size logical) = 0;
  virtual Status close(std::string_view label) = 0;
  virtual Status navigate(std::string_view label, const std::string& url) = 0;
  virtual Status eval(std::string_view label, const std::string& script) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  virtual Result<bool> is_maximized(std::string_view label) = 0;
  // None when the window is on no monitor.
  virtual Result<std::optional<MonitorInfo>> current_monitor(std::string_view label) = 0;
  // Outer size (frame included) in physical pixels.
  virtual Result<Size> outer_size(std::string_view label) = 0;
  virtual Status open_devtools(std::string_view label) = 0;

  virtual Status set_title(std::string_view label, const std::string& title) = 0;
  // The window's icon from an encoded picture (PNG, ICO); an error when it does not decode.
  virtual Status set_icon(std::string_view label, const std::string& image) = 0;
  // Whether the window has a native window that can carry an identity (an X11 window).
  virtual bool has_native_window(std::string_view label) = 0;
  // The identity launchers name the window by (X11 WM_CLASS; a launcher's StartupWMClass). Window
  // managers read it when the window is first shown, so only a window not shown yet takes it.
  virtual Status set_app_id(std::string_view label, const std::string& app_id) = 0;

  // Events to pages: every page of every window, or the pages of one window.
  virtual Status emit_all(std::string_view event, const Json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Runs fn on the main thread later. False when the loop no longer takes work.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Whether the main thread sits in its loop's wait for events right now, so that work posted now
  // would run at once. False where the backend cannot tell.
  virtual bool main_loop_waiting() const { return false; }
  // Runs fn on the main thread once the window's first page has finished loading (or failed to),
  // or after `at_most`, whichever comes first: for work that would compete with that load. At once
  // (posted) when there is no such window or its first page is done; where the backend cannot
  // tell, at once.
  virtual void after_first_load(std::string_view label, std::chrono::milliseconds at_most,
                                std::function<void()> fn) {
    (void)label;
    (void)at_most;
    (void)post(std::move(fn));
  }

  // Ends the event loop and the process with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace norvu_lib::platform
