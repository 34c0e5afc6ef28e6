#pragma once
// The operating-system services the core uses, each behind its interface. main installs the real
// ones before any thread starts; tests install the same or fakes. Parts that are handed services
// of their own (the engine supervisor, through its configuration) use those instead.

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/system_info.h"

namespace norvu_lib::platform {

struct OsServices {
  Net* net = nullptr;
  Processes* proc = nullptr;
  Spawner* spawn = nullptr;
  Paths* paths = nullptr;
  Environment* env = nullptr;
  SystemInfo* info = nullptr;
  Random* random = nullptr;
  Clock* clock = nullptr;
};

// The set itself; a missing member is fatal, so a half-built set never reaches a worker thread.
const OsServices& checked(const OsServices& services);

}  // namespace norvu_lib::platform
