#pragma once
// Names of this machine, its user and the user's languages.

#include <optional>
#include <string>
#include <vector>

namespace norvu_lib::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual std::optional<std::string> host_name() = 0;
  // Log-on name of the user the process runs as.
  virtual std::optional<std::string> user_name() = 0;
  // The user's preferred UI languages as BCP-47 tags (ko-KR), most preferred first: LANGUAGE
  // (split at ':'), else LC_ALL, LC_MESSAGES, LANG; codeset and modifier stripped; C and POSIX
  // give none.
  virtual std::vector<std::string> preferred_ui_languages() = 0;
};

}  // namespace norvu_lib::platform
