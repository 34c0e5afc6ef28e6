// No elevated helper on this platform: no switch claims the process.
#include "elevated/elevated.h"

namespace norvu_lib::elevated {

EntryOutcome elevated_entry(const std::vector<std::string>&) {
  return {};
}

}  // namespace norvu_lib::elevated
