/*
 * Checks from outside that the watchdog ends a process whose main thread hangs. The test binary
 * re-executes itself with NORVU_WATCHDOG_CHILD_LOG set, and static initialisation turns that child
 * into a hung app instead of a test run. The parent waits up to 30 seconds for the child to exit,
 * expects exit code 3, and then reads the child's log. The log must hold the slow warning before
 * the not-responding error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/watchdog.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The child the test below starts is this program again, with NORVU_WATCHDOG_CHILD_LOG set: before
// any test runs it becomes a process whose watchdog checks every 40 ms and whose main loop takes a
// closure that never comes back, so that only the watchdog can end it.
[[noreturn]] void hung_main_loop(const char* log_file) {
  norvu_lib::log::init({fs::path(log_file), false, norvu_lib::log::Level::Info, 40000});
  norvu_test::FakeApp f{norvu_test::real_os()};
  // With a manual main loop, posted closures run only inside run_posted below. The first one never
  // returns, so the loop hangs on its first pass and the main thread stops answering the watchdog.
  f.shell.manual_main_loop = true;
  norvu_lib::WatchdogDeps deps = norvu_lib::watchdog_deps(f.app);
  deps.interval = std::chrono::milliseconds(40);
  deps.exit_pause = std::chrono::milliseconds(4);
  norvu_lib::start_watchdog(deps);
  (void)f.app.shell().post([] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  for (;;) {
    f.shell.run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

[[maybe_unused]] const bool kChildRan = [] {
  if (const char* log_file = std::getenv("NORVU_WATCHDOG_CHILD_LOG")) hung_main_loop(log_file);
  return false;
}();

TEST(WatchdogProcess, HungMainThreadEndsTheProcessWithThreeAndLogsIt) {
  const fs::path dir = fs::temp_directory_path() / ("norvu-wd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log_file = dir / "norvu.log";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("NORVU_WATCHDOG_CHILD_LOG=" + log_file.string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null, so it does not mix with this test's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  bool ended = false;
  // Polled every 20 ms for up to 30 seconds, far above the 360 ms the error message reports, to
  // leave room for a slow machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child still running at the deadline is killed and reaped, so it does not outlive the test.
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the watchdog did not end the hung process";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  const std::string text = norvu_test::read_file(log_file);
  // Three and nine of the test's 40 ms checks.
  const std::string warn = "[WATCHDOG] main thread slow for 120ms (last app-window step: )";
  const std::string error =
      "[WATCHDOG] main thread not responding for 360ms (last app-window step: ) \u2014 exiting";
  auto w = text.find(warn);
  auto e = text.find(error);
  EXPECT_NE(w, std::string::npos) << text;
  EXPECT_NE(e, std::string::npos) << text;
  EXPECT_LT(w, e);
  EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
  fs::remove_all(dir);
}

}  // namespace
