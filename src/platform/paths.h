#pragma once
// Per-user folders. The Windows known folders map to XDG folders:
//   Profile -> the real home (captured once at start: HOME, else the password database)
//   RoamingAppData -> $XDG_CONFIG_HOME (~/.config)
//   LocalAppData -> $XDG_DATA_HOME (~/.local/share)
//   logs -> $XDG_STATE_HOME/com.norvu.desktop/logs (~/.local/state)
// Relative XDG values are ignored, as the XDG rules say.

#include <filesystem>
#include <optional>
#include <string>

namespace norvu_lib::platform {

namespace fs = std::filesystem;

// Captured by the first call (main calls it early, after Environment::capture).
std::optional<fs::path> profile_dir();
std::optional<fs::path> roaming_app_data_dir();
std::optional<fs::path> local_app_data_dir();
std::optional<fs::path> state_dir();
// Desktop folder (xdg-user-dirs DESKTOP, else ~/Desktop).
std::optional<fs::path> desktop_dir();
// A per-user 0700 temporary folder: $XDG_RUNTIME_DIR, else $TMPDIR/norvu-<uid> (or /tmp/...).
// Never a shared, predictable path: an existing folder not owned by us or not 0700 is refused.
std::optional<fs::path> user_temp_dir();
// Full path of the running executable.
std::optional<fs::path> current_exe();

// For tests: forget the captured home so that the next call reads the environment again.
void reset_captured_dirs_for_tests();

}  // namespace norvu_lib::platform
