// The tool environment is left as the program found it. Its one failure, a resources folder that
// cannot be named, still ends start-up.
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
