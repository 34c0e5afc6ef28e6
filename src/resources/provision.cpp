// No tool packages are provisioned: nothing is installed, so nothing needs administrator rights.
#include "resources/provision.h"

namespace norvu_lib::resources {

void provision_tool_packages(App&) {}
bool provisioning_needs_elevation() {
  return false;
}

}  // namespace norvu_lib::resources
