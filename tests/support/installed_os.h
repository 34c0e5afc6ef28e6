// The operating-system services a test has swapped in for the whole test process (a temporary
// home, fakes), for the test helpers that are not handed a set of their own. The program has no
// such global: main builds its services and hands them down.
#pragma once

#include "platform/os.h"

namespace norvu_test {

// The services installed last; using them before test_main installed the real ones is fatal.
const norvu_lib::platform::OsServices& installed_os();
// Every member must be set. Replaces what was installed (tests swap in their own and back).
void install_os_services(const norvu_lib::platform::OsServices& services);

}  // namespace norvu_test
