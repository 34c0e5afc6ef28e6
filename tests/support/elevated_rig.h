#pragma once
// The elevated helper run for real, unelevated: a private copy of the program (a hard link when
// the file system allows) with its own resources folder holding the stand-in engine, a temporary
// home whose exchange folder the helper uses, request files written as a launcher writes them,
// and launcher stand-ins: processes of the program that stay alive, held stopped right after they
// started it (traced by the rig, so they never run a line of it). Every process it starts carries
// one marker entry in its environment and is killed when the rig goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/file_handle.h"
#include "elevated/exchange.h"
#include "platform/process.h"
#include "support/engine_control.h"
#include "support/temp_home.h"

namespace norvu_test {

class ElevatedRig {
 public:
  struct Options {
    bool java = true;          // resources/jre-minimal/bin/java is there
    bool portable_git = true;  // resources/PortableGit/bin and usr/bin are there
    std::filesystem::path program = NORVU_BINARY;  // the build of the program to copy
  };
  ElevatedRig() : ElevatedRig(Options{}) {}
  explicit ElevatedRig(Options options);
  ~ElevatedRig();

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& resources() const { return resources_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  std::filesystem::path exchange() const { return home_.data() / "norvu" / "engine"; }
  const TemporaryHome& home() const { return home_; }
  const EngineReports& reports() const { return reports_; }
  void set_control(const EngineControl& control) const;
  // The marker entry of everything this rig starts.
  const std::string& marker() const { return marker_; }

  // A running process of `program` that stays until stop_launcher or the rig's end.
  pid_t start_launcher(const std::filesystem::path& program);
  void stop_launcher(pid_t pid);

  // A request of a launcher, as the routes write it; `age` back-dates the file.
  norvu_lib::elevated::EngineRequest request_from(pid_t launcher) const;
  void write_request(const std::filesystem::path& file,
                     const norvu_lib::elevated::EngineRequest& request,
                     std::chrono::seconds age = std::chrono::seconds(0)) const;
  void write_raw(const std::filesystem::path& file, const std::string& bytes,
                 std::chrono::seconds age = std::chrono::seconds(0)) const;

  // The program started with these arguments; `extra` variables on top of the rig's environment.
  std::unique_ptr<norvu_lib::platform::Child> run(
      const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
  // The environment a helper of this rig starts with.
  std::map<std::string, std::string> environment() const;
  // Runs to the end (at most `limit`); the exit code (128 + signal), none when it still ran.
  std::optional<int> run_to_end(const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  std::optional<norvu_lib::elevated::EngineStatus> status() const;

 private:
  static void end_launcher(pid_t pid);

  // Launchers still to be ended and reaped, by process id.

  TemporaryHome home_{"norvu-elevated"};
  ScratchDir app_;
  std::filesystem::path program_;
  std::filesystem::path resources_;
  std::filesystem::path workspace_;
  std::filesystem::path control_;
  EngineReports reports_;
  std::string marker_;
  std::vector<pid_t> launchers_;
};

}  // namespace norvu_test
