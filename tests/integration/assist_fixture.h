#pragma once
// A private home for the assistant helpers' tests: the program's environment object holds only
// HOME, the XDG folders, a marker and a PATH of one folder, which has links to the few system tools
// the scripts use and the fake programs a test writes. Nothing outside finds its way in (this
// machine has a real node), and everything the children start carries the marker, so the fixture
// ends exactly the processes the test caused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lib/log.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "support/engine_control.h"

namespace norvu_test {

class AssistHome : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    saved_ = Env::snapshot();
    home_ = scratch_.path() / "home";
    bin_ = scratch_.path() / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    fs::create_directories(scratch_.path() / "runtime");
    fs::permissions(scratch_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    for (const char* tool : {"bash", "sh", "mkdir", "cat", "chmod", "mv", "rm", "sleep", "env",
                             "setsid", "python3", "id", "nohup", "dirname"}) {
      for (const char* dir : {"/usr/bin", "/bin"}) {
        fs::path p = fs::path(dir) / tool;
        if (fs::exists(p)) {
          fs::create_symlink(p, bin_ / tool);
          break;
        }
      }
    }
    marker_ = "NORVU_ASSIST_TEST=" + std::to_string(::getpid()) + "-" +
              scratch_.path().filename().string();
    for (const auto& [k, v] : saved_) Env::unset(k);
    Env::set("HOME", home_.string());
    Env::set("PATH", bin_.string());
    Env::set("XDG_CONFIG_HOME", (home_ / ".config").string());
    Env::set("XDG_DATA_HOME", (home_ / ".local/share").string());
    Env::set("XDG_STATE_HOME", (home_ / ".local/state").string());
    Env::set("XDG_RUNTIME_DIR", (scratch_.path() / "runtime").string());
    Env::set("TMPDIR", scratch_.path().string());
    Env::set("LANG", "C.UTF-8");
    Env::set(marker_.substr(0, marker_.find('=')), marker_.substr(marker_.find('=') + 1));
    norvu_lib::platform::reset_captured_dirs_for_tests();
    // A login shell starts from the system's PATH; the home's profile puts ours back.
    write(home_ / ".profile", "PATH=\"" + bin_.string() + "\"\nexport PATH\n");
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard l(log_mu_);
          logs_.push_back({level, std::string(target), std::string(message)});
        });
  }

  void TearDown() override {
    norvu_lib::log::set_capture(nullptr);
    kill_processes_with_env(marker_);
    for (const auto& [k, v] : Env::snapshot()) Env::unset(k);
    for (const auto& [k, v] : saved_) Env::set(k, v);
    norvu_lib::platform::reset_captured_dirs_for_tests();
  }

  static void write(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // An executable bash script in the private PATH (or elsewhere).
  void script(const std::string& name, const std::string& body) const {
    script_at(bin_ / name, body);
  }
  static void script_at(const std::filesystem::path& file, const std::string& body) {
    write(file, "#!/bin/bash\n" + body + "\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }

  struct LogLine {
    norvu_lib::log::Level level;
    std::string target, message;
  };
  std::vector<LogLine> logs() {
    std::lock_guard l(log_mu_);
    return logs_;
  }

  using Env = norvu_lib::platform::Environment;
  ScratchDir scratch_{"norvu-assist"};
  std::filesystem::path home_, bin_;
  std::string marker_;
  std::map<std::string, std::string> saved_;
  std::mutex log_mu_;
  std::vector<LogLine> logs_;
};

}  // namespace norvu_test
