// The end-to-end harness around the real program: the private folders and environment it gives
// the program, and the clean-up that leaves no process of the test behind.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e_harness.h"
#include "support/stand_in_child.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

TEST(NorvuHarness, GivesTheProgramAPrivateHomeAndLeavesNothingBehind) {
  fs::path root;
  std::string marker;
  pid_t straggler = -1;
  {
    NorvuProcess norvu({.args = {"--autostart"},
                        .env = {{"NORVU_EXTRA", "1"}, {"LANG", std::nullopt}},
                        .control = EngineControl().heartbeat_ms(0)});
    root = norvu.root();
    marker = norvu.marker();
    ASSERT_TRUE(poll_until([&] { return process_has_env(norvu.pid(), marker); }, 10s));

    const std::pair<const char*, fs::path> folders[] = {
        {"HOME", norvu.home()},
        {"XDG_CONFIG_HOME", norvu.config_home()},
        {"XDG_DATA_HOME", norvu.data_home()},
        {"XDG_STATE_HOME", norvu.state_home()},
        {"XDG_CACHE_HOME", norvu.cache_home()},
        {"XDG_RUNTIME_DIR", norvu.runtime_dir()},
        {"NORVU_TEST_REPORT", norvu.window_report()},
        {"NORVU_TEST_ENGINE_CONTROL", norvu.control_file()},
        {"NORVU_TEST_ENGINE_REPORTS", norvu.engine().dir()},
    };
    for (const auto& [name, path] : folders) {
      SCOPED_TRACE(name);
      EXPECT_EQ(env_of(norvu.pid(), name), path.string());
      EXPECT_EQ(path.string().rfind(root.string(), 0), 0u) << "outside the private root";
    }
    EXPECT_EQ(env_of(norvu.pid(), "NORVU_EXTRA"), "1");
    EXPECT_EQ(env_of(norvu.pid(), "LANG"), "<unset>");
    EXPECT_EQ(env_of(norvu.pid(), "DISPLAY"),
              std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "<unset>");
    struct stat st {};
    ASSERT_EQ(::stat(norvu.runtime_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Json::parse(read_file(norvu.control_file())), Json::parse(R"({"heartbeat_ms":0})"));
    EXPECT_EQ(read_file(fmt::format("/proc/{}/cmdline", norvu.pid())),
              std::string(NORVU_TEST_PROGRAM) + '\0' + "--autostart" + '\0');

    // Something the program started that outlives it, as the engine does: a detached process
    // that carries the program's environment.
    fs::path pid_file = norvu.root() / "straggler.pid";
    Child shell(child_argv({"spawn-grandchild", pid_file.string()}), {marker, "PATH=/usr/bin:/bin"},
                norvu.root(), "/dev/null", "/dev/null");
    ASSERT_EQ(shell.wait_exit(10s), 0);
    straggler = std::stoi(read_file(pid_file));
    ASSERT_TRUE(process_alive(straggler));
  }
  EXPECT_FALSE(process_alive(straggler));
  EXPECT_TRUE(processes_with_env(marker).empty());
  if (std::getenv("NORVU_TEST_KEEP") == nullptr) {
    EXPECT_FALSE(fs::exists(root));
  }
}

char process_state(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

TEST(NorvuHarness, FindsAndSignalsTheEngineTheProgramStarted) {
  NorvuProcess norvu({.args = {"--autostart"}});
  auto start = norvu.engine().wait_start(1, 60s);
  ASSERT_TRUE(start) << "the program never started the engine";
  auto engine = static_cast<pid_t>((*start)["pid"].get<long long>());
  ASSERT_TRUE(norvu.engine().wait_event("listening", 20s, engine));
  EXPECT_EQ(norvu.engine_pid(), engine);
  EXPECT_EQ(norvu.engine_starts(), 1u);

  ASSERT_TRUE(norvu.signal_engine(SIGSTOP));
  EXPECT_TRUE(poll_until([&] { return process_state(engine) == 'T'; }, 5s));
  ASSERT_TRUE(norvu.signal_engine(SIGCONT));
  EXPECT_TRUE(poll_until([&] { return process_state(engine) != 'T'; }, 5s));

  // A killed engine is never named again, whether or not the program has started the next one.
  ASSERT_TRUE(norvu.signal_engine(SIGKILL));
  EXPECT_TRUE(poll_until([&] { return norvu.engine_pid() != engine; }, 5s));
}

TEST(PortLock, NestedHoldsShareOneLock) {
  bool wrapped = port_lock_held_by_ancestor();
  {
    PortLock outer(8min);
    PortLock inner(1s);  // the same process never waits for itself
    auto holders = port_lock_holders();
    ASSERT_FALSE(holders.empty());
    if (!wrapped) {
      EXPECT_EQ(holders, std::vector<pid_t>{::getpid()});
    }
  }
  if (!wrapped) {
    auto holders = port_lock_holders();
    EXPECT_EQ(std::count(holders.begin(), holders.end(), ::getpid()), 0);
  }
}

// A run wrapped in `flock <lock file> ...` holds the lock in a parent; the harness inside it must
// go ahead rather than wait for its own parent.
TEST(PortLock, RunWrappedInFlockDoesNotWaitForItself) {
  if (std::getenv("NORVU_TEST_INSIDE_FLOCK") != nullptr) {
    EXPECT_TRUE(port_lock_held_by_ancestor());
    PortLock lock(2s);
    return;
  }
  if (port_lock_held_by_ancestor()) {
    // This very run is the wrapped case.
    PortLock lock(2s);
    return;
  }
  auto self = fs::read_symlink("/proc/self/exe");
  ScratchDir dir("norvu-lock");
  Child wrapped({"/usr/bin/flock", "-w", "480", kPortLockFile, self.string(),
                 "--gtest_filter=PortLock.RunWrappedInFlockDoesNotWaitForItself"},
                {"NORVU_TEST_INSIDE_FLOCK=1", "PATH=/usr/bin:/bin"}, dir.path(),
                dir.path() / "out.txt", dir.path() / "err.txt");
  auto code = wrapped.wait_exit(500s);
  EXPECT_EQ(code, 0) << read_file(dir.path() / "out.txt") << read_file(dir.path() / "err.txt");
}

}  // namespace
}  // namespace norvu_test
