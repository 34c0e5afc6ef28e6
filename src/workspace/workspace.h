#pragma once
// The workspace folder and its configuration file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app.h"
#include "common/result.h"
#include "platform/clock.h"

namespace norvu_lib::workspace {

Result<std::filesystem::path> workspace_config_path(platform::Paths& paths);
Status ensure_workspace_layout(const std::filesystem::path& path);
// The configuration is stamped with the clock's wall-clock time when it is written.
Status save_workspace_config(platform::Paths& paths, const std::filesystem::path& path,
                             platform::Clock& clock);
Result<std::string> get_workspace_path(platform::Paths& paths, platform::Clock& clock);
// get_workspace_path for the start-up, whose failure the user has to mend: an error that concerns
// a file or a folder names it ("The workspace configuration <file> cannot be read: <reader's
// error>", "... cannot be written: ...", "The workspace folder <folder> cannot be created: ...").
Result<std::string> workspace_path_for_start(platform::Paths& paths, platform::Clock& clock);
Status set_workspace_path(platform::Paths& paths, const std::string& path, platform::Clock& clock);
// Asynchronous command body: runs on a task thread and waits for the folder picker.
Result<std::string> select_workspace_dialog(App& app);

}  // namespace norvu_lib::workspace
