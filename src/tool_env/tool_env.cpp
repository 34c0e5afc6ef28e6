// The tool environment is not set on this platform yet; its one failure, an executable folder that
// can't be found, is kept so that start-up fails the same way.
#include "tool_env/tool_env.h"

#include "platform/os.h"
#include "sidecar/sidecar.h"

namespace norvu_lib::tool_env {

Status setup_shell_env(const std::string&) {
  auto dir = sidecar::resources_dir(*platform::os().paths);
  if (!dir) return make_error(dir.error());
  return {};
}

}  // namespace norvu_lib::tool_env
