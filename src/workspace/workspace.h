#pragma once
// The workspace folder and its configuration file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app.h"
#include "common/result.h"

namespace norvu_lib::workspace {

// The time a configuration is stamped with when it is written; empty: the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

Result<std::filesystem::path> workspace_config_path(platform::Paths& paths);
Status ensure_workspace_layout(const std::filesystem::path& path);
Status save_workspace_config(platform::Paths& paths, const std::filesystem::path& path,
                             const Clock& clock = {});
Result<std::string> get_workspace_path(platform::Paths& paths, const Clock& clock = {});
// get_workspace_path for the start-up, whose failure the user has to mend: an error that concerns
// a file or a folder names it ("The workspace configuration <file> cannot be read: <reader's
// error>", "... cannot be written: ...", "The workspace folder <folder> cannot be created: ...").
Result<std::string> workspace_path_for_start(platform::Paths& paths, const Clock& clock = {});
Status set_workspace_path(platform::Paths& paths, const std::string& path, const Clock& clock = {});
// Asynchronous command body: runs on a task thread and waits for the folder picker.
Result<std::string> select_workspace_dialog(App& app);

}  // namespace norvu_lib::workspace
