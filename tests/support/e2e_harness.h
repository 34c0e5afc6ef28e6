#pragma once
// The end-to-end harness: the test build of the program (NORVU_TEST_PROGRAM) under a fresh
// temporary HOME with every XDG folder inside it, the window-facts channel and the stand-in
// engine's control file and reports folder set, output captured to files. It holds the engine-port
// lock while it lives and its destructor ends the program, every engine it started (the engine
// outlives the program by design), their children, and removes the temporary folders.
//
// Needs a display: run under scripts/with-display.sh (DISPLAY and the session bus are passed on).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_control.h"

namespace norvu_test {

struct NorvuOptions {
  std::string binary = NORVU_TEST_PROGRAM;  // the program's test build
  std::vector<std::string> args;            // after the program path
  EnvEntries env;         // on top of the harness's environment; nullopt removes a name
  EngineControl control;  // written before the program starts
  bool start = true;      // false: prepare the folders only, start() later
};

class NorvuProcess {
 public:
  explicit NorvuProcess(NorvuOptions options = {});
  ~NorvuProcess();
  NorvuProcess(const NorvuProcess&) = delete;
  NorvuProcess& operator=(const NorvuProcess&) = delete;

  // Starts the program (again, after it ended) with the same folders.
  void start();
  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  // The exit code once the program ended within the timeout (128 + signal for a signal death).
  std::optional<int> wait_exit(Clock::duration timeout) { return child_.wait_exit(timeout); }
  bool signal(int sig) const { return child_.signal(sig); }
  // Runs one more copy with the same environment (a second launch) and waits for its exit code.
  std::optional<int> run_again(const std::vector<std::string>& args, Clock::duration timeout);

  // Folders and files.
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path data_home() const { return home() / ".local" / "share"; }
  std::filesystem::path state_home() const { return home() / ".local" / "state"; }
  std::filesystem::path cache_home() const { return home() / ".cache"; }
  std::filesystem::path runtime_dir() const { return root() / "runtime"; }
  std::filesystem::path log_file() const;           // the program's norvu.log
  std::filesystem::path window_state_file() const;  // .window-state.json
  std::filesystem::path engine_log() const;         // <home>/.norvu/data/norvu-server.log
  std::filesystem::path window_report() const { return root() / "window-report.jsonl"; }
  std::filesystem::path control_file() const { return root() / "engine-control.json"; }

  // Output.
  std::string stdout_text() const;
  std::string stderr_text() const;
  std::string log_text() const;
  // True once a line of norvu.log or of standard output matches the regular expression.
  bool wait_log(const std::string& regex, Clock::duration timeout) const;
  bool wait_stderr(const std::string& regex, Clock::duration timeout) const;

  // Window facts from the test report channel, in the order written.
  std::vector<Json> window_facts() const;
  // The first fact of a window with this event (and matching `match`, when given) once written.
  std::optional<Json> wait_window(const std::string& label, const std::string& event,
                                  Clock::duration timeout,
                                  const std::function<bool(const Json&)>& match = {}) const;
  // The window's latest "visibility" fact.
  std::optional<Json> last_visibility(const std::string& label) const;

  // The engine.
  const EngineReports& engine() const { return reports_; }
  void set_control(const EngineControl& control) const;
  std::size_t engine_starts() const { return reports_.starts().size(); }
  // The newest engine that still runs, when one does.
  std::optional<pid_t> engine_pid() const;
  // Signals the newest live engine (SIGKILL, SIGSTOP, SIGCONT ...); false when none runs.
  bool signal_engine(int sig) const;

  // `import -window root` into <build>/screenshots/<test>-<name>.png; the path when it worked.
  std::optional<std::filesystem::path> screenshot(const std::string& name) const;

  // The environment entry that marks the program and everything it starts.
  const std::string& marker() const { return marker_; }
  // The program's environment with `extra`, for tools run as the desktop would run them.
  std::vector<std::string> environment(const EnvEntries& extra) const;

 private:
  void dump_on_failure() const;

  PortLock lock_;
  ScratchDir root_{"norvu-e2e"};
  EngineReports reports_;
  std::string marker_;
  NorvuOptions options_;
  Child child_;
  int runs_ = 0;
};

}  // namespace norvu_test
