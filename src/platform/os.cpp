#include "platform/os.h"

#include <atomic>

#include "common/fatal.h"

namespace norvu_lib::platform {

namespace {

// Never destroyed: detached threads may still reach the services while the process exits.
std::atomic<const OsServices*> g_installed{nullptr};

}  // namespace

const OsServices& os() {
  const OsServices* s = g_installed.load(std::memory_order_acquire);
  if (s == nullptr) fatal("the operating-system services were used before they were installed");
  return *s;
}

const OsServices& checked(const OsServices& services) {
  if (!services.net || !services.proc || !services.spawn || !services.paths || !services.env ||
      !services.info || !services.random || !services.clock) {
    fatal("an operating-system service is missing");
  }
  return services;
}

void install_os_services(const OsServices& services) {
  (void)checked(services);
  // The previous set stays readable for a thread that loaded it a moment ago; the few sets a
  // process installs (tests swap fakes in and back) are kept for its life.
  g_installed.store(new OsServices(services), std::memory_order_release);
}

}  // namespace norvu_lib::platform
