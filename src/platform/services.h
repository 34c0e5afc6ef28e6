#pragma once
// The shell's platform services besides windows: dialogs, clipboard, notifications, tray,
// autostart registration, the link opener, single instance and deep links.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/web_shell.h"

namespace norvu_lib::platform {

// A message with one button to close it.
struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string message;
  Kind kind = Kind::Error;
  std::string parent;  // label of the window the box belongs to; empty: none
};

struct ConfirmDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
  MessageDialog::Kind kind = MessageDialog::Kind::Info;
  std::string parent;  // label of the window the box belongs to; empty: none
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the message and returns at once. on_closed, when given, runs once the user closed it (or
  // at once when it could not be shown), on a thread of the dialog service, never the main thread.
  virtual void message(const MessageDialog& dialog, std::function<void()> on_closed = {}) = 0;
  // Shows the question and returns at once; on_answer(true) when the confirming button was pressed.
  // on_answer runs on a thread of the dialog service, never the main thread.
  virtual void confirm(const ConfirmDialog& dialog, std::function<void(bool)> on_answer) = 0;
  // Opens the folder picker on the main thread and waits for it; call it off the main thread.
  // None when the user cancelled. The path is the file system's bytes, not necessarily UTF-8.
  virtual std::optional<std::string> pick_folder() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> read_text() = 0;
  virtual Status write_text(const std::string& text) = 0;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Status notify(const std::string& title, const std::string& body) = 0;
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
};

struct TraySpec {
  Icon icon;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_menu;  // main thread
  std::function<void(const TrayIconEvent&)> on_icon;   // main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status create(TraySpec spec) = 0;
  // The created item's tooltip, icon, and whether the host shows it; an error before create.
  virtual Status set_tooltip(const std::string& tooltip) = 0;
  virtual Status set_icon(const Icon& icon) = 0;
  virtual Status set_visible(bool visible) = 0;
};

// The login-time start of the program with its launch arguments.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// Opens addresses and paths in the system's handler, with an argument vector, never a shell.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const std::string& path) = 0;
  // Hands the path's file:// address to the system's handler for folders (the default application
  // for inode/directory), without looking at what the path holds: a file, a script or a missing
  // path is never opened by a handler of its own.
  virtual Status open_folder(const std::string& path) = 0;
  // Asks the desktop's file manager to show the item selected in its folder; an error when no
  // file manager answers.
  virtual Status show_item(const std::string& path) = 0;
};

// The URL scheme service: launch links, registration, and links that arrive while running.
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  virtual std::optional<std::vector<std::string>> launch_urls() = 0;
  virtual Status register_schemes() = 0;
  // Listener of "deep-link://new-url"; the payload is a JSON array of URL texts.
  virtual void on_new_url(std::function<void(const Json& payload)> listener) = 0;
  // Applies the argument rule to a second launch's arguments (program path first).
  virtual void handle_args(const std::vector<std::string>& args) = 0;
};

}  // namespace norvu_lib::platform
