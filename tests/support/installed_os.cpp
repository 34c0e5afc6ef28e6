#include "support/installed_os.h"

#include <atomic>

#include "common/fatal.h"

namespace norvu_test {

namespace {

// Never destroyed: a thread a test left behind may still read the services while the process ends.
std::atomic<const norvu_lib::platform::OsServices*> g_installed{nullptr};

}  // namespace

const norvu_lib::platform::OsServices& installed_os() {
  const auto* s = g_installed.load(std::memory_order_acquire);
  if (s == nullptr)
    norvu_lib::fatal("the test's operating-system services were used before they were installed");
  return *s;
}

void install_os_services(const norvu_lib::platform::OsServices& services) {
  (void)norvu_lib::platform::checked(services);
  // The previous set stays readable for a thread that loaded it a moment ago; the few sets a test
  // process installs are kept for its life.
  g_installed.store(new norvu_lib::platform::OsServices(services), std::memory_order_release);
}

}  // namespace norvu_test
