#pragma once
// The shell's services that the permission tables grant the pages besides the commands: the
// application's facts, events between pages, pictures, menus and the tray, paths, resource
// handles, web views, windows, dialogs, the clipboard, notifications, the updater and the link
// opener. A page calls them over the bridge as "<group>.<operation>", behind the same permission
// check as the commands; the bodies live here, over the platform interfaces.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/page_host.h"
#include "platform/web_shell.h"

namespace norvu_lib::page_services {

// Delivers an operation's reply, exactly once, from any thread.
using Reply = std::function<void(Result<Json>)>;

inline constexpr std::string_view kDialogOpen = "a dialog is already open";
inline constexpr std::string_view kChannelsUnsupported =
    "notification channels are not supported on Linux";

// What the shell carries out besides the App's services.
struct Host {
  platform::WindowControl* windows = nullptr;
  platform::PopupMenus* menus = nullptr;
  platform::FilePickers* pickers = nullptr;
  platform::ImageCodec* images = nullptr;
  platform::ClipboardText* clipboard = nullptr;
  platform::NoticeBoard* notices = nullptr;
};

struct Options {
  std::string shell_version;  // the web engine's version
  // "deb" when the system's package manager installed the program, else "bin". Asked once, at the
  // first call that needs it: the answer reads the package manager's lists.
  std::function<std::string()> bundle_type;
};

// Every operation, "<group>.<operation>".
std::vector<std::string_view> operation_names();

class PageServices {
 public:
  PageServices(App& app, Host host, Options options);
  ~PageServices();
  PageServices(const PageServices&) = delete;
  PageServices& operator=(const PageServices&) = delete;

  // Answers whether the name is an operation. A handled call replies exactly once: before this
  // returns, or later from another thread. The caller has passed the permission check.
  bool invoke(const platform::PageCaller& caller, const std::string& name, const InputJson& args,
              Reply reply);
  // The window is gone: its pages' handles go with it.
  void window_closed(std::string_view label);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norvu_lib::page_services
