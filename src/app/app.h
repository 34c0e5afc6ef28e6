#pragma once
// The application handle: what every part of the shell reaches through. One exists per process
// (tests make their own over fakes); threads hold a reference for the life of the process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "platform/os.h"
#include "platform/services.h"
#include "platform/shortcuts.h"
#include "platform/threads.h"
#include "platform/web_shell.h"

namespace norvu_lib {

namespace config {
struct AppContext;
}
namespace resources {
class Packages;
}
namespace update {
class Updates;
}
namespace sidecar {
class Engine;
}
class Watchdog;
class App;

// What the layers below the desktop ask of it: an app window whose engine never answered falls
// back to the main window.
class DesktopCalls {
 public:
  virtual ~DesktopCalls() = default;
  virtual void show_main_window(App& app) = 0;
};

struct Services {
  platform::WebShell* shell = nullptr;
  platform::Dialogs* dialogs = nullptr;
  platform::Clipboard* clipboard = nullptr;
  platform::Notifications* notifications = nullptr;
  platform::Tray* tray = nullptr;
  platform::Autostart* autostart = nullptr;
  platform::LinkOpener* opener = nullptr;
  platform::DeepLinks* deep_links = nullptr;
  platform::Shortcuts* shortcuts = nullptr;
};

// What the App is built over besides the platform services, each given by reference: an App that
// lacks one does not compile.
struct Subsystems {
  sidecar::Engine& engine;
  update::Updates& updates;
  resources::Packages& packages;
  Watchdog& watchdog;
  // Where the core starts the threads it never joins.
  platform::Threads& threads;
  DesktopCalls& desktop;
};

// Process-wide values besides AppState's four locked fields; each is read and replaced atomically.
struct AppFlags {
  // `ui_heartbeat_stamp`: whole Unix seconds of the last ui_heartbeat; 0: none yet, and the
  // engine monitor makes no heartbeat check.
  std::atomic<uint64_t> ui_heartbeat_stamp{0};
  // The quit flow has begun: quit ends the process once, however often it is confirmed.
  std::atomic<bool> quitting{false};
  // The main window's first show (its sizing rule) has happened.
  std::atomic<bool> first_show_done{false};
};

// True when any argument, the program path included, is exactly "--autostart".
inline bool is_autostart_launch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--autostart") return true;
  }
  return false;
}

class App {
 public:
  // Every OS service must be set: a missing one is fatal here rather than at its first use.
  App(Services services, Subsystems subsystems, const platform::OsServices& os, AppState& state,
      const config::AppContext& context, std::vector<std::string> args)
      : services_(services),
        subsystems_(subsystems),
        os_(platform::checked(os)),
        state_(state),
        context_(context),
        args_(std::move(args)) {}

  platform::WebShell& shell() const { return *services_.shell; }
  platform::Dialogs& dialogs() const { return *services_.dialogs; }
  platform::Clipboard& clipboard() const { return *services_.clipboard; }
  platform::Notifications& notifications() const { return *services_.notifications; }
  platform::Tray& tray() const { return *services_.tray; }
  platform::Autostart& autostart() const { return *services_.autostart; }
  platform::LinkOpener& opener() const { return *services_.opener; }
  platform::DeepLinks& deep_links() const { return *services_.deep_links; }
  platform::Shortcuts& shortcuts() const { return *services_.shortcuts; }
  // The engine supervisor, the update manager, the tool-package provisioner.
  sidecar::Engine& engine() const { return subsystems_.engine; }
  update::Updates& updates() const { return subsystems_.updates; }
  resources::Packages& packages() const { return subsystems_.packages; }
  Watchdog& watchdog() const { return subsystems_.watchdog; }
  platform::Threads& threads() const { return subsystems_.threads; }
  // The operating-system services (network, processes, folders, environment, ...).
  const platform::OsServices& os() const { return os_; }
  AppState& state() const { return state_; }
  AppFlags& flags() const { return flags_; }
  const config::AppContext& context() const { return context_; }
  // The process's command line, program path first.
  const std::vector<std::string>& args() const { return args_; }
  DesktopCalls& desktop() const { return subsystems_.desktop; }

 private:
  Services services_;
  Subsystems subsystems_;
  platform::OsServices os_;
  AppState& state_;
  const config::AppContext& context_;
  std::vector<std::string> args_;
  mutable AppFlags flags_;
};

}  // namespace norvu_lib
