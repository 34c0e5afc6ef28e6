#pragma once
// The tool environment that the engine and the tools it runs inherit: the workspace as HOME and
// NORVU_WORKSPACE, the portable Git's folders in front of PATH with Git's global settings file in
// the workspace, and, once a provisioning run has ended, the folders of the tools it installed.
//
// It is written into the process-wide environment object that every child is started from; the
// program's own environment (read by GLib, WebKit and libcurl) never changes. HOME,
// NORVU_WORKSPACE and GIT_CONFIG_GLOBAL go into the object's tool layer, which only the engine's
// command gets; the tool folders go onto the PATH that every child gets. A child started
// afterwards sees the change, one started before does not.
//
// PATH entries are ':'-separated and never empty or relative: an empty entry would mean the
// child's working folder, which for the engine is the workspace.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace norvu_lib::tool_env {

// Sets NORVU_WORKSPACE and HOME (tool layer of `env`) to the workspace and, when the portable Git
// is there, puts its two folders in front of PATH (every call adds them again) and
// GIT_CONFIG_GLOBAL (tool layer) to "<workspace>/.gitconfig". Without Git a warning goes to
// standard error and PATH and GIT_CONFIG_GLOBAL stay as they are. The resources folder is found
// through `paths`; the error is that of finding it, and nothing has changed then.
Status setup_shell_env(platform::Environment& env, platform::Paths& paths,
                       const std::string& workspace);
// The same with the resources folder (or the error of looking for it) given.
Status setup_shell_env_in(platform::Environment& env,
                          const Result<std::filesystem::path>& resources,
                          const std::string& workspace);

// Puts the folders of Git, Python, ImageMagick and ffmpeg in front of PATH, each only when its
// folder exists and PATH does not already hold its text, logging each addition. After all four
// PATH begins with ffmpeg, ImageMagick, python-embed, python-embed/Scripts, Git bin, Git usr/bin.
void extend_path_with_tools(platform::Environment& env, const std::filesystem::path& resources);

// A Windows path in the form MSYS tools read: backslashes become slashes and a drive "C:" becomes
// "/c" ("C:\Users\me" -> "/c/Users/me", "\\server\share" -> "//server/share", "D:" -> "/d");
// anything else only has its backslashes turned. On Linux the workspace is already in the form
// the tools read, and a backslash there is part of a file name, so the tool environment uses the
// path as it is.
std::string to_posix_path(std::string_view path);

// A path as the log shows it: between double quotes, a backslash or double quote inside escaped
// with a backslash.
std::string quoted(std::string_view path);

}  // namespace norvu_lib::tool_env
