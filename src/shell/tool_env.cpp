// The tool environment is not part of this build yet; its one failure, an executable folder that
// can't be found, is kept so that start-up fails the same way.
#include "shell/tool_env.h"

#include "sidecar/sidecar.h"

namespace norvu_lib::shell {

Status setup_shell_env(const std::string&) {
  auto dir = sidecar::resources_dir();
  if (!dir) return make_error(dir.error());
  return {};
}

}  // namespace norvu_lib::shell
