#pragma once
// The workspace folder and its configuration file.

#include <filesystem>
#include <string>

#include "common/result.h"
#include "lib/app.h"

namespace norvu_lib::workspace {

Result<std::filesystem::path> workspace_config_path();
Status ensure_workspace_layout(const std::filesystem::path& path);
Status save_workspace_config(const std::filesystem::path& path);
Result<std::string> get_workspace_path();
Status set_workspace_path(const std::string& path);
// Asynchronous command body: runs on a task thread and waits for the folder picker.
Result<std::string> select_workspace_dialog(App& app);

}  // namespace norvu_lib::workspace
