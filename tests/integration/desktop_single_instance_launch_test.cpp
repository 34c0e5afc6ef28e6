// The real program's entry: a later launch hands over and ends before it touches the log, the
// display or anything else; a first launch without a display ends with a clear error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/posix/single_instance.h"
#include "support/fake_os.h"
#include "support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using norvu_lib::platform::posix::SecondLaunch;
using norvu_lib::platform::posix::SingleInstance;
using Clock = std::chrono::steady_clock;

class ProgramLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(NORVU_BINARY)) << "build the program first";
    // Short: the socket's path must fit a Unix socket address.
    static int n = 0;
    root_ = fs::temp_directory_path() /
            ("norvu-l" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "cwd");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    saved_run_ = os_.env->get("XDG_RUNTIME_DIR");
    saved_state_ = os_.env->get("XDG_STATE_HOME");
    os_.env->set("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  }
  void TearDown() override {
    if (saved_state_) {
      os_.env->set("XDG_STATE_HOME", *saved_state_);
    } else {
      os_.env->unset("XDG_STATE_HOME");
    }
    if (saved_run_) {
      os_.env->set("XDG_RUNTIME_DIR", *saved_run_);
    } else {
      os_.env->unset("XDG_RUNTIME_DIR");
    }
    fs::remove_all(root_);
  }

  // Runs the program without a display under the temporary home; its exit code (none on time-out,
  // after which it is killed).
  // `extra` entries replace the named variables; a nullopt value removes one.
  std::optional<int> run_program(
      const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("XDG_", 0) == 0 ||
          name == "HOME") {
        continue;
      }
      env.push_back(entry);
    }
    const fs::path home = root_ / "home";
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    for (const auto& [name, value] : extra) {
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
      if (value) env.push_back(name + "=" + *value);
    }
    std::vector<std::string> argv_s{NORVU_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, (root_ / "cwd").c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, NORVU_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }

  std::string read(const std::string& name) const { return norvu_test::read_file(root_ / name); }

  // What a first copy of the test's own hears from later launches.
  struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SecondLaunch> got;
    std::function<void(SecondLaunch)> sink() {
      return [this](SecondLaunch l) {
        std::lock_guard lock(mu);
        got.push_back(std::move(l));
        cv.notify_all();
      };
    }
    // The hand-overs once at least one came (within 10 s); empty when none did.
    std::vector<SecondLaunch> wait() {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); });
      return got;
    }
  };

  // The process's own services, handed to what the test runs.
  const norvu_lib::platform::OsServices os_ = norvu_test::real_os();
  fs::path root_;
  std::optional<std::string> saved_run_;
  std::optional<std::string> saved_state_;
};

TEST_F(ProgramLaunch, ALaterLaunchHandsOverAndEndsBeforeLoggingOrOpeningADisplay) {
  auto dir = SingleInstance::default_dir(*os_.env, *os_.paths, "com.norvu.desktop");
  ASSERT_EQ(dir, std::optional<fs::path>(root_ / "runtime" / "norvu-instance"));
  SingleInstance first(*dir);
  auto role = first.acquire({"first"}, "/");
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::Primary);
  Heard heard;
  ASSERT_TRUE(first.listen(heard.sink()).ok());

  EXPECT_EQ(run_program({"norvu://settings/theme"}), std::optional<int>(0)) << read("stderr");
  const std::vector<SecondLaunch> got = heard.wait();
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got[0].args.size(), 2u);
  EXPECT_EQ(fs::canonical(got[0].args[0]), fs::canonical(NORVU_BINARY));
  EXPECT_EQ(got[0].args[1], "norvu://settings/theme");
  EXPECT_EQ(fs::path(got[0].cwd), fs::canonical(root_ / "cwd"));
  // Nothing of a running copy was made: no log, no scheme registration.
  EXPECT_FALSE(fs::exists(root_ / "home/.local/state/com.norvu.desktop"));
  EXPECT_FALSE(fs::exists(root_ / "home/.local/share/applications"));
}

// Without a runtime folder the lock lives in the user's state folder, so a temporary folder that
// another user made first under our name changes nothing: the later launch still finds the first.
TEST_F(ProgramLaunch, WithoutARuntimeFolderTheLockIsInTheStateFolderWhateverOthersMadeInTmp) {
  const std::string name = "norvu-" + std::to_string(::getuid());
  fs::create_directories(root_ / "tmp" / name);
  ASSERT_EQ(::chown((root_ / "tmp" / name).c_str(), 65534, 65534), 0);
  const fs::path state = root_ / "home/.local/state";
  os_.env->unset("XDG_RUNTIME_DIR");
  os_.env->set("XDG_STATE_HOME", state.string());
  auto dir = SingleInstance::default_dir(*os_.env, *os_.paths, "com.norvu.desktop");
  ASSERT_EQ(dir, std::optional<fs::path>(state / "com.norvu.desktop" / "run"));
  SingleInstance first(*dir);
  ASSERT_EQ(first.acquire({"first"}, "/").value_or(SingleInstance::Role::Unanswered),
            SingleInstance::Role::Primary);
  Heard heard;
  ASSERT_TRUE(first.listen(heard.sink()).ok());
  EXPECT_EQ(run_program({"norvu://settings"},
                        {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", (root_ / "tmp").string()}}),
            std::optional<int>(0))
      << read("stderr");
  const std::vector<SecondLaunch> got = heard.wait();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].args.back(), "norvu://settings");
  EXPECT_TRUE(fs::is_empty(root_ / "tmp" / name)) << "nothing of ours in the other user's folder";
}

// With no private place for the lock, this copy cannot know whether another one runs: it does not
// start (its port clean-up would end a running copy's engine) and says why.
TEST_F(ProgramLaunch, WithNoPrivatePlaceForTheLockTheProgramDoesNotStart) {
  const fs::path state = root_ / "state";
  fs::create_directories(state / "com.norvu.desktop" / "run");
  ASSERT_EQ(::chown((state / "com.norvu.desktop" / "run").c_str(), 65534, 65534), 0);
  auto code =
      run_program({}, {{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_STATE_HOME", state.string()}});
  EXPECT_EQ(code, std::optional<int>(101));
  EXPECT_NE(read("stderr").find("single-instance lock"), std::string::npos) << read("stderr");
  EXPECT_NE(read("stderr").find("belongs to another user"), std::string::npos) << read("stderr");
  EXPECT_FALSE(fs::exists(state / "com.norvu.desktop" / "logs")) << "nothing else was started";
  EXPECT_FALSE(fs::exists(state / "com.norvu.desktop" / "run" / "instance.lock"));
}

TEST_F(ProgramLaunch, AFirstLaunchWithoutADisplayEndsWithTheRunError) {
  auto code = run_program({});
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(read("stderr").find("error while running norvu Desktop"), std::string::npos)
      << read("stderr");
}

}  // namespace
