#pragma once
// What the shell carries out for the page services besides the plain window operations: facts of
// windows, web views and monitors, popup menus, file pickers and picture decoding. Positions and
// sizes are physical pixels. Every call may come from any thread; callbacks run on a thread of the
// shell's choosing (never one the caller must keep free).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/web_shell.h"

namespace norvu_lib::platform {

struct Point {
  double x = 0;
  double y = 0;
};

struct WindowFacts {
  Point outer_position;  // the frame's top-left corner
  Point inner_position;  // the web view's top-left corner on the screen
  Size outer_size;       // frame included
  Size inner_size;       // the web view
  double scale_factor = 1.0;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool visible = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  std::string title;
};

struct MonitorFacts {
  std::string name;
  Point position;
  Size size;
  double scale_factor = 1.0;
  Point work_position;  // the screen less the panels
  Size work_size;
};

// The web view's place inside its window and its size.
struct WebViewBounds {
  Point position;
  Size size;
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Labels of every window that carries a web view.
  virtual std::vector<std::string> window_labels() = 0;
  virtual Result<WindowFacts> window_facts(std::string_view label) = 0;
  // None when the window is on no monitor (or no monitor is known).
  virtual Result<std::optional<MonitorFacts>> window_monitor(std::string_view label) = 0;
  virtual Result<std::optional<MonitorFacts>> primary_monitor() = 0;
  virtual Result<std::vector<MonitorFacts>> monitors() = 0;
  virtual Result<Point> cursor_position() = 0;
  // Whether the desktop's setting asks for dark themes.
  virtual Result<bool> prefers_dark() = 0;
  virtual Status toggle_maximize(std::string_view label) = 0;
  virtual Result<WebViewBounds> webview_bounds(std::string_view label) = 0;
  // Opens the web inspector of the window's view, or closes it when it is open.
  virtual Status toggle_inspector(std::string_view label) = 0;
};

struct MenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set
  bool separator = false;
  std::vector<MenuEntry> items;  // a submenu when not empty
};

class PopupMenus {
 public:
  virtual ~PopupMenus() = default;
  // Shows the menu at the pointer over the window. on_chosen gets the chosen entry's id, none when
  // the menu was dismissed, or an error when it could not be shown; exactly once.
  virtual void popup(std::string_view label, const std::vector<MenuEntry>& entries,
                     std::function<void(Result<std::optional<std::string>>)> on_chosen) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialog {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  std::string parent;  // label of the window the picker belongs to
  std::string title;
  bool multiple = false;   // open only
  bool directory = false;  // open only: folders instead of files
  std::vector<FileFilter> filters;
  std::string default_path;  // a folder to start in, or a file to propose
};

class FilePickers {
 public:
  virtual ~FilePickers() = default;
  // Shows the picker and returns at once; on_answer gets the chosen paths (the file system's
  // bytes), none when the user cancelled, exactly once.
  virtual void pick_files(
      const FileDialog& dialog,
      std::function<void(std::optional<std::vector<std::string>>)> on_answer) = 0;
};

// The clipboard's text as the pages read it: none when it holds no text.
class ClipboardText {
 public:
  virtual ~ClipboardText() = default;
  virtual Result<std::optional<std::string>> read_text_if_any() = 0;
};

struct Notice {
  std::string title;
  std::string body;
  std::string icon;  // a file path or an icon name; empty: none
};

// Notices that can be taken back.
class NoticeBoard {
 public:
  virtual ~NoticeBoard() = default;
  // Shows the notice; the answer is this program's number for it. Sent from the calling thread,
  // which waits for the notification service (never the main thread).
  virtual Result<uint32_t> show_notice(const Notice& notice) = 0;
  // Takes a shown notice off the screen.
  virtual Status close_notice(uint32_t id) = 0;
  // The numbers of the notices shown and not closed since, by the user or the service.
  virtual std::vector<uint32_t> open_notices() = 0;
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // A PNG, JPEG, ICO or SVG picture as RGBA pixels; an error when it does not decode or is larger
  // than max_pixels.
  virtual Result<Icon> decode_image(std::string_view bytes, uint64_t max_pixels) = 0;
};

}  // namespace norvu_lib::platform
