#pragma once
// The elevated helper mode: claims the process when the command line asks for it.

#include <string>
#include <vector>

namespace norvu_lib::elevated {

struct EntryOutcome {
  bool handled = false;
  int exit_code = 0;
};

EntryOutcome elevated_entry(const std::vector<std::string>& args);

}  // namespace norvu_lib::elevated
