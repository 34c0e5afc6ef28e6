// Placeholder bodies until the workspace lands.
#include "lib/dispatcher.h"
#include "workspace/workspace.h"

namespace norvu_lib::workspace {

// These fixed bodies never touch the disk: the configuration path always fails, and the layout and
// save calls always succeed.
Result<std::filesystem::path> workspace_config_path() { return make_error("Cannot find config directory"); }
Status ensure_workspace_layout(const std::filesystem::path&) { return {}; }
Status save_workspace_config(const std::filesystem::path&) { return {}; }
// Always answers with the fixed folder "/tmp", whether or not a configuration exists.
Result<std::string> get_workspace_path() { return std::string("/tmp"); }
Status set_workspace_path(const std::string&) { return {}; }
// The folder picker is always refused, with the error text that not_built_error gives for this
// name.
Result<std::string> select_workspace_dialog(App&) { return make_error(not_built_error("select_workspace_dialog")); }

}  // namespace norvu_lib::workspace
