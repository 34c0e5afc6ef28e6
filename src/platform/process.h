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
  // The child is started to run on without us (an installer that replaces this program): a
  // session of its own, as new_session, and no descriptor of ours beyond its three streams, also
  // none that a library opened without close-on-exec. Dropping its handle is all the caller does.
  bool detached = false;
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

// A child run to its end with its output read (run_captured): the assistant helpers' way of
// running outside programs. The child leads a process group of its own, so a time-out ends it with
// everything it started (unless they left the group).
struct RunSpec {
  fs::path program;  // absolute
  std::vector<std::string> args;
  std::optional<fs::path> cwd;
  std::map<std::string, std::string> env;  // the child's whole environment
  // None: standard input is the null device. Else these bytes are fed to it, then it is closed.
  std::optional<std::string> input;
  bool capture_out = true;  // false: the null device
  bool capture_err = true;
  std::chrono::milliseconds timeout{60000};
};

struct RunOutcome {
  ExitStatus status;
  std::string out, err;  // the captured bytes
  // The limit passed before the child ended and both captured streams were closed: its group
  // was killed; status is then the killed child's.
  bool timed_out = false;
  std::optional<std::string> input_error;  // feeding the input failed (the child stopped reading)
  std::optional<std::string> wait_error;   // the child's end could not be waited for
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
  // Starts the child and waits until it has ended and both captured streams are closed, reading
  // them meanwhile (a full pipe never stalls it). Fails only when the child cannot be started.
  virtual Result<RunOutcome> run_captured(const RunSpec& spec) = 0;
};

// Runs a program to its end within `limit` and gives how it ended. One still running then is
// killed and reaped: "<program> did not finish in time".
Result<ExitStatus> run_to_end(Spawner& spawner, const ProcessSpec& spec,
                              std::chrono::milliseconds limit);

}  // namespace norvu_lib::platform
