// The main window (first-show sizing, close-to-hide) and the gallery window.
#include "desktop/main_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "common/files.h"
#include "common/log.h"
#include "config/context.h"
#include "config/names.h"
#include "desktop/tray.h"
#include "engine/sidecar.h"
#include "engine/supervisor.h"
#include "platform/os.h"
#include "update/manager.h"

namespace norvu_lib {

namespace {

using names::kGalleryWindow;
using names::kMainWindow;
// Share of the work area that a fresh or oversized main window aims for, before first_show_size
// clamps it.
constexpr double kShare = 0.8;

// The size line prints whole pixels; the fraction is cut off and the value kept within u32.
uint32_t whole(double v) {
  // Written as !(v > 0) so that NaN, zero and negative sizes all print as 0.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

// Does nothing more for a maximized window. Otherwise it resizes only when the window is fresh or
// larger than the work area, and it centers in every other case.
void first_show(platform::WebShell& shell, platform::Paths& paths) {
  // A failed query counts as "not maximized".
  if (auto maximized = shell.is_maximized(kMainWindow); maximized.ok() && *maximized) return;

  // Stays false when the configuration folder is unknown. An error from the exists check makes
  // exists return false, so that case counts as fresh.
  bool fresh = false;
  if (auto file = window_state_file(paths)) {
    std::error_code ec;
    fresh = !std::filesystem::exists(*file, ec);
  }

  auto monitor = shell.current_monitor(kMainWindow);
  if (monitor.ok() && monitor->has_value()) {
    const auto& m = **monitor;
    // A scale of zero or below counts as 1. Dividing by it turns device pixels into logical ones,
    // so 2560x1440 at scale 2 becomes a 1280x720 work area.
    const double scale = m.scale > 0 ? m.scale : 1.0;
    const double work_w = m.work_width / scale;
    const double work_h = m.work_height / scale;
    bool too_big = false;
    if (auto outer = shell.outer_size(kMainWindow); outer.ok()) {
      // The outer size is compared in logical pixels too. If the query fails, the window counts as
      // not too big.
      too_big = outer->width / scale > work_w || outer->height / scale > work_h;
    }
    if (fresh || too_big) {
      auto size = first_show_size(work_w, work_h);
      log::info(log::kLib, "window size -> {}x{} (fresh={}, too_big={}, work area {}x{})",
                whole(size.width), whole(size.height), fresh, too_big, whole(work_w),
                whole(work_h));
      (void)shell.set_size(kMainWindow, size);
    }
  }
  (void)shell.center(kMainWindow);
}

}  // namespace

// Each side is 0.8 of the work area, held between 1280x720 and 1920x1200, and never larger than
// the work area itself. A 1920x1080 area gives 1536x864, while 1366x768 gives 1280x720. On
// 1024x600 the work-area limit overrides the minimum and gives 1024x600, and 3840x2160 is capped
// at 1920x1200.
platform::Size first_show_size(double work_width, double work_height) {
  auto fit = [](double share, double lo, double hi, double limit) {
    double v = std::max(share, lo);
    v = std::min(v, hi);
    return std::min(v, limit);
  };
  return {fit(kShare * work_width, 1280, 1920, work_width),
          fit(kShare * work_height, 720, 1200, work_height)};
}

// Returns none when the roaming folder is unknown. The result is a file path, and nothing here
// checks whether the file exists.
std::optional<std::filesystem::path> window_state_file(platform::Paths& paths) {
  auto dir = paths.roaming_app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(config::kIdentifier) / ".window-state.json";
}

std::optional<std::filesystem::path> website_data_dir(platform::Paths& paths) {
  auto dir = paths.local_app_data_dir();
  if (!dir) {
    log::warn(log::kLib, "no data folder: the pages' cookies and storage are not kept");
    return std::nullopt;
  }
  const auto folder = *dir / std::string(config::kIdentifier) / "webview";
  // Cookies are logins: nobody else may read them, or plant a link where they are written.
  if (auto st = make_private_dir(folder); !st) {
    log::warn(log::kLib, "the pages' cookies and storage are not kept: {}: {}", folder.string(),
              st.error());
    return std::nullopt;
  }
  return folder;
}

// When "main" does not exist, only the update check runs.
void show_main_window(App& app) {
  auto& shell = app.shell();
  if (shell.window_exists(kMainWindow)) {
    // One exchange: when two callers race, exactly one of them sizes the window.
    if (!app.flags().first_show_done.exchange(true)) first_show(shell, *app.os().paths);
    (void)shell.show(kMainWindow);
    (void)shell.unminimize(kMainWindow);
    (void)shell.set_focus(kMainWindow);
  }
  // This runs on every call, whether or not the window exists.
  app.updates().check_updates_on_show(app);
}

void open_gallery_window(App& app) {
  auto& shell = app.shell();
  // An existing gallery window is only brought forward. It is never reloaded, so its page keeps
  // the port it was opened with.
  if (shell.window_exists(kGalleryWindow)) {
    (void)shell.show(kGalleryWindow);
    (void)shell.unminimize(kGalleryWindow);
    (void)shell.set_focus(kGalleryWindow);
    return;
  }
  auto port = app.state().sidecar_port.get();
  // With no engine port there is no page to load, so the main window is shown instead.
  if (!port) {
    show_main_window(app);
    return;
  }
  // The gallery's pages get the engine's commands: only while the engine alone holds its port.
  if (auto held = app.engine().verify_engine_port(); !held) {
    log::error(log::kLib, "gallery window not opened: {}", held.error());
    return;
  }
  platform::WindowDef def;
  def.label = std::string(kGalleryWindow);
  // The gallery route on the engine's local page, at the port read above.
  def.url = fmt::format("http://localhost:{}/#/gallery", *port);
  def.title = tray_labels(*app.os().info).gallery_title;
  def.width = 1240;
  def.height = 820;
  def.min_width = 900;
  def.min_height = 600;
  if (auto created = shell.create_window(def); !created) {
    log::warn(log::kLib, "gallery window failed: {}", created.error());
    return;
  }
  (void)shell.set_focus(kGalleryWindow);
  log::info(log::kLib, "gallery window opened");
}

void open_system_page(App& app) {
  show_main_window(app);
  (void)app.shell().emit_to(kMainWindow, names::kOpenInMain, Json("/system"));
}

void open_in_main(App& app, const std::string& path) {
  show_main_window(app);
  // Anything not starting with '/' is dropped, including an empty path. In that case the window is
  // only shown.
  if (!path.empty() && path.front() == '/') {
    (void)app.shell().emit_to(kMainWindow, names::kOpenInMain, Json(path));
  }
}

void on_window_event(App& app, std::string_view label, platform::WindowEvent& event) {
  // Close requests for any other window, and every other event, pass through untouched.
  if (event.kind != platform::WindowEventKind::CloseRequested || label != kMainWindow) return;
  // The program lives on in the tray: closing the main window only hides it.
  event.prevent_close = true;
  (void)app.shell().hide(kMainWindow);
}

}  // namespace norvu_lib
