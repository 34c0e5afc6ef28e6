#pragma once
// Child processes: started from an explicit argument vector and environment, never through a
// shell, and watched through a handle that a status query or a kill can never mistake for a
// recycled pid. Nothing installs a SIGCHLD handler: every child is reaped by its own handle.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_handle.h"
#include "common/result.h"

namespace norvu_lib::platform {

namespace fs = std::filesystem;

// Where one of the child's standard streams goes.
struct StdStream {
  enum class Kind { Inherit, Null, Handle };
  Kind kind = Kind::Inherit;
  std::shared_ptr<FileHandle> handle;  // Kind::Handle

  static StdStream inherit() { return {}; }
  static StdStream null() { return {Kind::Null, nullptr}; }
  static StdStream file(std::shared_ptr<FileHandle> h) { return {Kind::Handle, std::move(h)}; }
};

struct ProcessSpec {
  fs::path program;                        // absolute path; nothing searches PATH for it
  std::vector<std::string> args;           // after argv[0], which is the program path
  std::optional<fs::path> cwd;             // none: the caller's current folder
  std::map<std::string, std::string> env;  // the child's whole environment
  StdStream in, out, err;
  // The child leads a session (and process group) of its own, so that it outlives us and a
  // terminal's hang-up or our group's signals do not reach it.
  bool new_session = false;
  // The child is killed (SIGKILL) when the thread that spawned it ends, the whole process
  // included, so a download or a helper's engine never outlives its owner. The thread must outlive
  // the child: spawn and wait on the same thread.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // exit code, or the signal number when signaled
  // "exit status: 0" or "signal: 9".
  std::string text() const;
  // 0..255, 128 + signal for a signal death.
  int shell_code() const { return signaled ? 128 + code : code; }
};

class Child {
 public:
  virtual ~Child() = default;
  virtual uint32_t pid() const = 0;
  // Non-blocking: the status once it has ended (the child is reaped), none while it runs.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  // Waits at most the limit (none: for ever); none when it still runs afterwards.
  virtual Result<std::optional<ExitStatus>> wait(
      std::optional<std::chrono::milliseconds> limit) = 0;
  // SIGKILL through the handle; a child that has already ended is not an error.
  virtual Status kill() = 0;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Dropping a Child that still runs leaves the process running; it is reaped in the background
  // when it ends, so no zombie stays behind.
  virtual Result<std::unique_ptr<Child>> spawn(const ProcessSpec& spec) = 0;
  // The first executable "name" in the folders of a PATH-style list (":" separated). Empty and
  // relative entries are skipped: they would resolve against whatever folder we happen to be in.
  virtual std::optional<fs::path> find_in_path(const std::string& name,
                                               const std::string& path_list) = 0;
};

// Runs a program to its end within `limit` and gives how it ended. One still running then is
// killed and reaped: "<program> did not finish in time".
Result<ExitStatus> run_to_end(Spawner& spawner, const ProcessSpec& spec,
                              std::chrono::milliseconds limit);

}  // namespace norvu_lib::platform
