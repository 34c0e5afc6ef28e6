#pragma once
// Starting a downloaded update's installer, which replaces the running program. The package is a
// self-contained installer executable (the README's "Linux update package" says what it is
// given and what it must do). It runs from a private copy, detached from us, and this process
// ends so that the installer can replace its files.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace norvu_lib::platform {

class Spawner;

struct InstallerRun {
  std::string from_version;  // the running program's
  std::string to_version;    // the package's
};

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Copies the package into a new folder that only this user can enter (0700), as a file created
  // for this copy alone (never an existing file or link) with mode 0700. The copy's path.
  virtual Result<std::filesystem::path> stage(const std::filesystem::path& package) = 0;
  // Removes a staged copy with its folder.
  virtual void discard(const std::filesystem::path& staged) = 0;
  // Starts the staged installer detached from us (a session of its own, standard streams on
  // /dev/null, no other descriptor of ours, the process's variables as they are), then runs the
  // launcher's before-exit step (the log flush) and ends this process with _exit(0), from
  // whatever thread calls it. Returns only when the installer could not be started.
  virtual Error start_and_exit(const std::filesystem::path& staged, const InstallerRun& run) = 0;
};

// Staged copies go to <staging_root>/installer-XXXXXX; the root is made when missing. The installer
// starts through `spawner`, which must outlive the launcher. before_exit runs right before the
// process ends (main passes the log's flush).
std::unique_ptr<InstallerLauncher> make_installer_launcher(std::filesystem::path staging_root,
                                                           Spawner& spawner,
                                                           std::function<void()> before_exit);

}  // namespace norvu_lib::platform
