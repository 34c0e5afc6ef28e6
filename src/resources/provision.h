#pragma once
// Tool-package provisioning.

#include "lib/app.h"

namespace norvu_lib::resources {

void provision_tool_packages(App& app);
// True when tool packages are missing and the resources folder is not writable.
bool provisioning_needs_elevation();

}  // namespace norvu_lib::resources
