#pragma once
// Per-user folders and the program's own file. The Windows known folders map to XDG folders:
//   Profile -> the real home (captured once: HOME, else the password database)
//   RoamingAppData -> $XDG_CONFIG_HOME (~/.config)
//   LocalAppData -> $XDG_DATA_HOME (~/.local/share)
//   logs -> $XDG_STATE_HOME/com.norvu.desktop/logs (~/.local/state)
// Relative XDG values are ignored, as the XDG rules say.

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace norvu_lib::platform {

// The user's folders that xdg-user-dirs names.
enum class UserDir { Desktop, Documents, Download, Pictures, Videos, Music };

class Paths {
 public:
  virtual ~Paths() = default;
  // The home is read once, by the first call: the tool environment points HOME elsewhere for the
  // engine's tools later, which must not move the program's own folders.
  virtual std::optional<std::filesystem::path> profile_dir() = 0;
  virtual std::optional<std::filesystem::path> roaming_app_data_dir() = 0;
  virtual std::optional<std::filesystem::path> local_app_data_dir() = 0;
  virtual std::optional<std::filesystem::path> state_dir() = 0;
  // Desktop folder (xdg-user-dirs DESKTOP, else ~/Desktop).
  virtual std::optional<std::filesystem::path> desktop_dir() = 0;
  // A folder of user-dirs.dirs (XDG_DOCUMENTS_DIR ...), else its usual name in the home.
  virtual std::optional<std::filesystem::path> user_dir(UserDir dir) = 0;
  // $XDG_CACHE_HOME (~/.cache).
  virtual std::optional<std::filesystem::path> cache_dir() = 0;
  // A per-user 0700 temporary folder: $XDG_RUNTIME_DIR, else $TMPDIR/norvu-<uid> (or /tmp/...).
  // Never a shared, predictable path: an existing folder not owned by us is refused.
  virtual std::optional<std::filesystem::path> user_temp_dir() = 0;
  // Full path of the running executable, or the system's error text.
  virtual Result<std::filesystem::path> own_executable() = 0;
};

// The folder "resources" beside the executable (not tested for existence).
Result<std::filesystem::path> resources_dir(Paths& paths);

}  // namespace norvu_lib::platform
