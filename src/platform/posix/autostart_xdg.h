#pragma once
// Autostart through the XDG autostart folder: $XDG_CONFIG_HOME/autostart/norvu.desktop (an
// absolute XDG_CONFIG_HOME, else ~/.config) whose Exec starts this executable with the launch
// arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/services.h"

namespace norvu_lib::platform::posix {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path exe, std::vector<std::string> launch_args);

  // The entry exists, is ours (its Exec starts this executable with our arguments) and is not
  // hidden or switched off.
  Result<bool> is_enabled() override;
  // Writes the entry through a temporary file and a rename.
  Status enable() override;
  // Removes the entry; a missing entry is not an error.
  Status disable() override;

  // Where the entry lives; none when no configuration folder can be named.
  static std::optional<std::filesystem::path> entry_path();

  // The Exec value for a command line, quoted and escaped by the Desktop Entry rules.
  static std::string exec_value(const std::vector<std::string>& argv);
  // The reverse: the command line an Exec value stands for; none when it is malformed.
  static std::optional<std::vector<std::string>> parse_exec(const std::string& value);

 private:
  std::filesystem::path exe_;
  std::vector<std::string> launch_args_;
};

}  // namespace norvu_lib::platform::posix
