#pragma once
// Launchers that start the program for one app: on the Desktop and in the apps' menu folder. On
// Linux they are Desktop Entry files whose StartupWMClass matches the app window's identity, so a
// dock groups the window with its launcher.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace norvu_lib::platform {

struct ShortcutSpec {
  std::filesystem::path target;       // the program
  std::vector<std::string> args;      // after the program
  std::filesystem::path working_dir;  // empty: none
  // Shown name and description.
  std::string title;
  // An image for the launcher; empty, missing or not an image: the launcher has no icon.
  std::string icon;
  // The identity shared with the app's window.
  std::string app_id;
};

class Shortcuts {
 public:
  virtual ~Shortcuts() = default;
  // The folders launchers go in, in order: the Desktop, then the apps' menu folder. A folder that
  // cannot be named is left out.
  virtual std::vector<std::filesystem::path> folders() = 0;
  // The ending of a launcher's file name (".desktop").
  virtual std::string_view extension() const = 0;
  // Writes the launcher file, replacing whatever is at `file`. The error is the system's text.
  virtual Status write(const std::filesystem::path& file, const ShortcutSpec& spec) = 0;
  // Gives an existing launcher file a new shown name, in place; the rest of the file is kept.
  virtual Status retitle(const std::filesystem::path& file, const std::string& title) = 0;
  // Drops what write keeps for the app besides the launcher files (its icon).
  virtual void forget(const std::string& app_id) = 0;
};

}  // namespace norvu_lib::platform
