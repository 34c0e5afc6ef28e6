// The single-instance lock of the real program without a login session's runtime folder: another
// local user who made the program's old temporary folder name first cannot switch it off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e_harness.h"
#include "support/engine_control.h"
#include "support/files.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTakeScript = R"(
  listen('deep-link', function () {
    invoke('take_deep_links', {}).then(function (links) { report('taken', links); });
  });
  report('listening', true);
)";

// Processes running the program's binary among those the harness marked.
std::vector<pid_t> program_copies(const NorvuProcess& norvu) {
  std::vector<pid_t> out;
  for (pid_t pid : processes_with_env(norvu.marker())) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && fs::equivalent(exe, NORVU_BINARY, ec)) out.push_back(pid);
  }
  return out;
}

TEST(InstanceLock, WithoutARuntimeFolderASecondStartStillHandsOverToTheFirst) {
  // $TMPDIR/norvu-<uid>, taken by `nobody` before the program ever ran.
  ScratchDir tmp("norvu-tmp");
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path taken = tmp.path() / ("norvu-" + std::to_string(::getuid()));
  fs::create_directories(taken);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);

  NorvuProcess norvu({.env = {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}},
                      .control = EngineControl().heartbeat_ms(0).script(kTakeScript)});
  ASSERT_TRUE(norvu.engine().wait_result("listening", 90s)) << "the main page never listened";
  const auto engine = norvu.engine_pid();
  ASSERT_TRUE(engine.has_value());
  EXPECT_TRUE(fs::exists(norvu.state_home() / "com.norvu.desktop" / "run" / "instance.sock"));

  // A second start, as a norvu:// link starts it, hands the link over and ends.
  EXPECT_EQ(norvu.run_again({"norvu://settings"}, 30s), std::optional<int>(0));
  ASSERT_TRUE(norvu.engine().wait_result("taken", 30s)) << "the link never reached the page";
  // One program, one engine, the same one as before.
  EXPECT_EQ(program_copies(norvu), std::vector<pid_t>{norvu.pid()});
  EXPECT_EQ(norvu.engine_starts(), 1u);
  EXPECT_TRUE(process_alive(*engine));
  EXPECT_TRUE(fs::is_empty(taken)) << "nothing of ours in the other user's folder";
}

}  // namespace
}  // namespace norvu_test
