#pragma once
// A private home for the assistant helpers' tests: the program's environment object holds only
// HOME, the XDG folders, a marker and a PATH of one folder of the home, which has links to the few
// system tools the scripts use and the fake programs a test writes. Nothing outside finds its way
// in (this machine has a real node), and everything the children start carries the marker, so the
// fixture ends exactly the processes the test caused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "common/log.h"
#include "support/engine_control.h"
#include "support/temp_home.h"

namespace norvu_test {

class AssistHome : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    home_dir_.clear_environment();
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
    auto& env = home_dir_.env();
    env.set("LANG", "C.UTF-8");
    env.set(marker_.substr(0, marker_.find('=')), marker_.substr(marker_.find('=') + 1));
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

  TemporaryHome home_dir_{"norvu-assist"};
  // scratch_ is the home's own scratch root: fixtures and outside files go there, beside home_.
  struct Root {
    const TemporaryHome& h;
    const std::filesystem::path& path() const { return h.root(); }
  } scratch_{home_dir_};
  const std::filesystem::path home_ = home_dir_.home();
  const std::filesystem::path bin_ = home_dir_.home() / "bin";
  const std::string marker_ = "NORVU_ASSIST_TEST=" + home_dir_.root().filename().string();
  std::mutex log_mu_;
  std::vector<LogLine> logs_;
};

}  // namespace norvu_test
