/*
 * Runs the program's test build as an end-to-end subject. NorvuProcess prepares a private HOME
 * with XDG folders, writes the engine control file and starts the program with an environment it
 * builds. It later reads back the captured output, the log, the window facts and the engine
 * reports. Every process it starts inherits one marker entry, which engine_pid uses to confirm a
 * live engine and the destructor uses to sweep leftovers. All waits poll files on disk until a
 * match or the timeout.
 */
#include "support/e2e_harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace norvu_test {

namespace fs = std::filesystem;

namespace {

// Gives nullopt for an unset variable, and build_env drops nullopt entries, so a name missing from
// the test's own environment is left out of the child's rather than set empty.
std::optional<std::string> parent_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Matches line by line, so a pattern never spans a line break.
bool any_line_matches(const std::string& text, const std::regex& re) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, re)) return true;
  }
  return false;
}

std::string tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  for (std::size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

// Parameterized test names contain '/', which would otherwise turn a screenshot's file name into a
// subfolder.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? fmt::format("{}.{}", info->test_suite_name(), info->name()) : "no-test";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace

NorvuProcess::NorvuProcess(NorvuOptions options)
    : reports_(root_.path() / "engine-reports"), options_(std::move(options)) {
  // The marker holds this harness's own reports folder, so it differs between harnesses.
  marker_ = "NORVU_TEST_ENGINE_REPORTS=" + reports_.dir().string();
  for (const auto& dir : {config_home(), data_home(), state_home(), cache_home()}) {
    fs::create_directories(dir);
  }
  fs::create_directories(runtime_dir());
  // The runtime folder holds the single-instance socket: private, as a login session makes it.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  // Written before start() so the first engine the program launches already reads the test's
  // control.
  write_control_file(control_file(), options_.control);
  if (options_.start) start();
}

NorvuProcess::~NorvuProcess() {
  // The dump runs before anything is killed, so it shows what the failing test saw. Killing the
  // program alone is not enough, because engines it started outlive it; the marker sweep catches
  // those.
  dump_on_failure();
  child_ = Child();  // SIGKILL and reap the program
  if (!kill_processes_with_env(marker_)) {
    std::cerr << "[harness] warning: processes marked " << marker_ << " survived SIGKILL\n";
  }
}

std::vector<std::string> NorvuProcess::environment(const EnvEntries& extra) const {
  // A fixed base rather than the test's whole environment: display, bus and identity come from the
  // parent, HOME and XDG names point into the temporary folders, and the NORVU_TEST names tell the
  // test build and the engine where to read and report.
  EnvEntries base = {
      {"PATH", parent_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin")},
      {"LANG", "C.UTF-8"},
      {"USER", parent_env("USER")},
      {"LOGNAME", parent_env("LOGNAME")},
      {"DISPLAY", parent_env("DISPLAY")},
      {"XAUTHORITY", parent_env("XAUTHORITY")},
      {"DBUS_SESSION_BUS_ADDRESS", parent_env("DBUS_SESSION_BUS_ADDRESS")},
      // The accessibility bridge would start a bus of its own in every test run.
      {"NO_AT_BRIDGE", "1"},
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_STATE_HOME", state_home().string()},
      {"XDG_CACHE_HOME", cache_home().string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"NORVU_TEST_REPORT", window_report().string()},
      {"NORVU_TEST_ENGINE_CONTROL", control_file().string()},
      {"NORVU_TEST_ENGINE_REPORTS", reports_.dir().string()},
  };
  // The options go first and `extra` after, so in build_env `extra` overrides the options and both
  // override the base; a nullopt value removes a base name.
  EnvEntries merged = options_.env;
  merged.insert(merged.end(), extra.begin(), extra.end());
  auto env = build_env(base, merged);
  // The marker is what clean-up finds; a test may not remove it.
  if (std::find(env.begin(), env.end(), marker_) == env.end()) env.push_back(marker_);
  return env;
}

void NorvuProcess::start() {
  // Replacing child_ would SIGKILL a running program, so starting again requires that the previous
  // run ended.
  if (child_.pid() > 0 && child_.running()) {
    throw std::runtime_error("the program is still running");
  }
  ++runs_;
  std::vector<std::string> argv = {options_.binary};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  // The run count is shared with run_again: the first run writes norvu.stdout, later ones add
  // ".N". stdout_text and stderr_text read only the first run's files.
  std::string suffix = runs_ == 1 ? "" : fmt::format(".{}", runs_);
  child_ = Child(argv, environment({}), home(), root() / ("norvu.stdout" + suffix),
                 root() / ("norvu.stderr" + suffix));
}

std::optional<int> NorvuProcess::run_again(const std::vector<std::string>& args,
                                           Clock::duration timeout) {
  std::vector<std::string> argv = {options_.binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ++runs_;
  Child second(argv, environment({}), home(), root() / fmt::format("norvu.stdout.{}", runs_),
               root() / fmt::format("norvu.stderr.{}", runs_));
  // The second Child is destroyed on return, which kills and reaps it when it outlived the
  // timeout.
  return second.wait_exit(timeout);
}

fs::path NorvuProcess::log_file() const {
  return state_home() / "com.norvu.desktop" / "logs" / "norvu.log";
}
fs::path NorvuProcess::window_state_file() const {
  return config_home() / "com.norvu.desktop" / ".window-state.json";
}
fs::path NorvuProcess::engine_log() const {
  return home() / ".norvu" / "data" / "norvu-server.log";
}

std::string NorvuProcess::stdout_text() const {
  return read_file(root() / "norvu.stdout");
}
std::string NorvuProcess::stderr_text() const {
  return read_file(root() / "norvu.stderr");
}
std::string NorvuProcess::log_text() const {
  return read_file(log_file());
}

bool NorvuProcess::wait_log(const std::string& regex, Clock::duration timeout) const {
  std::regex re(regex);
  return poll_until(
      [&] { return any_line_matches(log_text(), re) || any_line_matches(stdout_text(), re); },
      timeout);
}

bool NorvuProcess::wait_stderr(const std::string& regex, Clock::duration timeout) const {
  std::regex re(regex);
  return poll_until([&] { return any_line_matches(stderr_text(), re); }, timeout);
}

std::vector<Json> NorvuProcess::window_facts() const {
  return read_json_lines(window_report(), "window fact");
}

// Gives the first matching fact in file order, not the newest. Each poll rereads the whole report;
// on timeout the result stays nullopt.
std::optional<Json> NorvuProcess::wait_window(const std::string& label, const std::string& event,
                                              Clock::duration timeout,
                                              const std::function<bool(const Json&)>& match) const {
  std::optional<Json> found;
  poll_until(
      [&] {
        for (auto& fact : window_facts()) {
          if (fact.value("label", "") == label && fact.value("event", "") == event &&
              (!match || match(fact))) {
            found = std::move(fact);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<Json> NorvuProcess::last_visibility(const std::string& label) const {
  std::optional<Json> last;
  for (auto& fact : window_facts()) {
    if (fact.value("label", "") == label && fact.value("event", "") == "visibility") {
      last = std::move(fact);
    }
  }
  return last;
}

void NorvuProcess::set_control(const EngineControl& control) const {
  write_control_file(control_file(), control);
}

std::optional<pid_t> NorvuProcess::engine_pid() const {
  auto starts = reports_.starts();
  // starts() is sorted oldest first, so walking it backwards checks the newest engine first. A
  // report without a pid gives 0, which process_alive rejects.
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    auto pid = static_cast<pid_t>(it->value("pid", 0LL));
    // The marker check guards against a reused pid.
    if (process_alive(pid) && process_has_env(pid, marker_)) return pid;
  }
  return std::nullopt;
}

bool NorvuProcess::signal_engine(int sig) const {
  auto pid = engine_pid();
  return pid && ::kill(*pid, sig) == 0;
}

std::optional<fs::path> NorvuProcess::screenshot(const std::string& name) const {
  auto dir = fs::path(NORVU_BUILD_DIR) / "screenshots";
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto file = dir / fmt::format("{}-{}.png", test_name(), name);
  // import gets its own small environment, not the program's. Child throws when import cannot
  // start; that is reported here and ends in nullopt, as a nonzero exit or a missing file does.
  EnvEntries env = {{"PATH", parent_env("PATH").value_or("/usr/bin:/bin")},
                    {"DISPLAY", parent_env("DISPLAY")},
                    {"XAUTHORITY", parent_env("XAUTHORITY")},
                    {"HOME", home().string()}};
  try {
    Child import({"/usr/bin/import", "-window", "root", file.string()}, build_env(env, {}), root(),
                 "/dev/null", root() / "import.stderr");
    auto code = import.wait_exit(20s);
    if (code == 0 && fs::exists(file)) return file;
  } catch (const std::runtime_error& e) {
    std::cerr << "[harness] screenshot failed: " << e.what() << '\n';
  }
  return std::nullopt;
}

void NorvuProcess::dump_on_failure() const {
  // Only a failed test prints, and only the last 40 lines of each non-empty source.
  if (!::testing::Test::HasFailure()) return;
  auto show = [](const char* what, const std::string& text) {
    if (text.empty()) return;
    std::cerr << "----- " << what << " (tail) -----\n" << tail(text, 40) << '\n';
  };
  std::cerr << "[harness] program folders under " << root() << '\n';
  show("norvu stdout", stdout_text());
  show("norvu stderr", stderr_text());
  show("engine log", read_file(engine_log()));
  show("window facts", read_file(window_report()));
  show("engine events", read_file(reports_.dir() / "events.jsonl"));
  show("page results", read_file(reports_.dir() / "results.jsonl"));
}

}  // namespace norvu_test
