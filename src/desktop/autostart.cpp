// Autostart: on by default, unless the user switched it off (remembered by a marker file).
#include "desktop/autostart.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "common/files.h"
#include "common/log.h"
#include "platform/os.h"

namespace norvu_lib {

namespace fs = std::filesystem;

namespace {

bool marker_present(platform::Paths& paths) {
  auto marker = autostart_marker_path(paths);
  std::error_code ec;
  return marker && fs::exists(*marker, ec);
}

Status record_off(const std::optional<fs::path>& marker) {
  if (!marker) return make_error("Cannot find home directory");
  std::error_code ec;
  fs::create_directories(marker->parent_path(), ec);
  if (ec) return make_error(ec.message());
  return write_replacing(*marker, "off", 0644);
}

// The default-on step runs beside the main loop at start; the user's choice from a page must not
// interleave with it (a switch-off between its marker check and its write would be undone).
std::mutex& autostart_mu() {
  static std::mutex mu;
  return mu;
}

bool enabled_or_false(platform::Autostart& autostart) {
  auto enabled = autostart.is_enabled();
  return enabled.ok() && *enabled;
}

}  // namespace

std::optional<fs::path> autostart_marker_path(platform::Paths& paths) {
  auto home = paths.profile_dir();
  if (!home) return std::nullopt;
  return *home / ".norvu" / "data" / "autostart-off";
}

void autostart_default_on(App& app) {
  std::lock_guard lock(autostart_mu());
  if (marker_present(*app.os().paths)) return;
  auto& autostart = app.autostart();
  if (enabled_or_false(autostart)) return;
  if (auto s = autostart.enable(); s) {
    log::info(log::kLib, "[AUTOSTART] enabled (default on)");
  } else {
    log::warn(log::kLib, "[AUTOSTART] enable failed: {}", s.error());
  }
}

bool autostart_get(App& app) {
  return enabled_or_false(app.autostart());
}

Result<bool> autostart_set(App& app, bool on) {
  std::lock_guard lock(autostart_mu());
  auto& autostart = app.autostart();
  auto marker = autostart_marker_path(*app.os().paths);
  // The choice is recorded before the registration changes, so a failed change is still
  // honoured at the next start.
  if (on) {
    if (marker) {
      std::error_code ec;
      fs::remove(*marker, ec);
    }
    if (!enabled_or_false(autostart)) {
      if (auto s = autostart.enable(); !s) return make_error(s.error());
    }
  } else {
    // An "off" that cannot be remembered would be undone by the default-on step of the next
    // start: nothing changes, and the caller hears why.
    if (auto st = record_off(marker); !st) {
      return make_error(fmt::format("Failed to remember that autostart is off: {}", st.error()));
    }
    if (enabled_or_false(autostart)) {
      if (auto s = autostart.disable(); !s) return make_error(s.error());
    }
  }
  log::info(log::kLib, "[AUTOSTART] set by user: {}", on);
  return enabled_or_false(autostart);
}

}  // namespace norvu_lib
