#pragma once
// Autostart through the XDG autostart folder: $XDG_CONFIG_HOME/autostart/norvu.desktop (an
// absolute XDG_CONFIG_HOME, else ~/.config) whose Exec starts this executable with the launch
// arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/paths.h"
#include "platform/services.h"

namespace norvu_lib::platform::posix {

class XdgAutostart final : public Autostart {
 public:
  // name: the entry's Name (the product name).
  XdgAutostart(Paths& paths, std::filesystem::path exe, std::vector<std::string> launch_args,
               std::string name);

  // The entry exists, is ours (its Exec starts this executable with our arguments) and is not
  // hidden or switched off.
  Result<bool> is_enabled() override;
  // Writes the entry whole.
  Status enable() override;
  // Removes the entry; a missing entry is not an error.
  Status disable() override;

  // Where the entry lives; none when no configuration folder can be named.
  std::optional<std::filesystem::path> entry_path();

 private:
  Paths& paths_;
  std::filesystem::path exe_;
  std::vector<std::string> launch_args_;
  std::string name_;
};

}  // namespace norvu_lib::platform::posix
