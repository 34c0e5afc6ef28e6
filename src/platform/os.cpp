/*
 * Returns the set unchanged when all eight service pointers are set; otherwise the program ends
 * through fatal.
 */
#include "platform/os.h"

#include "common/fatal.h"

namespace norvu_lib::platform {

const OsServices& checked(const OsServices& services) {
  if (!services.net || !services.proc || !services.spawn || !services.paths || !services.env ||
      !services.info || !services.random || !services.clock) {
    fatal("an operating-system service is missing");
  }
  return services;
}

}  // namespace norvu_lib::platform
