#pragma once
// App launchers as Desktop Entry files: on the XDG Desktop folder and in the applications folder's
// "norvu Apps" subfolder, each with a PNG copy of the app's icon in a per-user folder of the
// program, so a launcher keeps its icon whatever happens to the file it was made from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/shortcuts.h"

namespace norvu_lib::platform::posix {

class XdgShortcuts final : public Shortcuts {
 public:
  explicit XdgShortcuts(Paths& paths) : paths_(paths) {}

  std::vector<std::filesystem::path> folders() override;
  std::string_view extension() const override { return ".desktop"; }
  Status write(const std::filesystem::path& file, const ShortcutSpec& spec) override;
  Status retitle(const std::filesystem::path& file, const std::string& title) override;
  void forget(const std::string& app_id) override;

  // $XDG_DATA_HOME/applications/norvu Apps
  std::optional<std::filesystem::path> menu_folder();
  // The icon copy of an app: $XDG_DATA_HOME/norvu/app-icons/<app id>.png.
  std::optional<std::filesystem::path> icon_file(const std::string& app_id);

  static constexpr std::string_view kMenuFolderName = "norvu Apps";

 private:
  Paths& paths_;
};

}  // namespace norvu_lib::platform::posix
