// The elevated helper is not part of this build yet: no switch claims the process.
#include "elevated/elevated.h"

namespace norvu_lib::elevated {

EntryOutcome elevated_entry(const std::vector<std::string>&) { return {}; }

}  // namespace norvu_lib::elevated
