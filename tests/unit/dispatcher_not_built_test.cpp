// Which commands this build still answers with "not available": every command is called with
// valid arguments over fakes, under a temporary home with an empty PATH, so no body reaches the
// user's files or an outside program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/dispatcher.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "support/fake_shell.h"

namespace {

namespace fs = std::filesystem;
using norvu_lib::Json;
using norvu_lib::Result;
using norvu_lib::platform::Environment;
namespace nl = norvu_lib;

// Commands whose bodies are not part of this build yet.
const std::set<std::string> kNotBuilt = {
    "update_status",
    "update_apply",
    "update_apply_when_idle",
    "update_cancel_wait",
    "update_snooze",
    "update_check_now",
    "codex_status",
    "codex_install",
    "codex_login",
    "codex_logout",
    "bridge_check_prerequisites",
    "bridge_launch",
    "bridge_stop",
    "smart_clipboard_send",
    "smart_clipboard_set_mode",
    "smart_clipboard_get_mode",
    "take_deep_links",
    "create_app_shortcut",
    "remove_app_shortcut",
};

// Valid arguments of every command that takes any.
const std::map<std::string, Json> kArgs = {
    {"smart_clipboard_send",
     {{"request", {{"prompt", "p"}, {"mode", "Disabled"}, {"timeout_seconds", 0}}}}},
    {"smart_clipboard_set_mode", {{"mode", "Gemini"}}},
    {"update_apply", {{"force", false}}},
    {"autostart_set", {{"on", false}}},
    {"open_folder", {{"path", "/"}}},
    {"save_and_open_html", {{"html", "<p>x</p>"}, {"filename", "report.html"}}},
    {"check_path_types", {{"paths", {"/"}}}},
    {"open_in_main", {{"path", "/system"}}},
    {"create_app_shortcut", {{"id", "notes"}, {"title", "Notes"}, {"iconPath", ""}}},
    {"remove_app_shortcut", {{"id", "notes"}}},
};

// Fixture that cuts each test off from the user's environment. Every variable captured at setup is
// removed. The home, XDG, temporary and PATH variables then point into a per-process scratch tree,
// which teardown deletes.
class NotBuilt : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Environment::snapshot();
    // The process id in the name stops concurrent test processes from sharing or deleting each
    // other's home. remove_all clears a tree left behind by an earlier run that had the same pid.
    home_ = fs::temp_directory_path() / ("norvu-notbuilt-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "runtime");
    // replace sets exactly owner read, write and execute (0700), so no group or other bits from
    // the umask stay on the runtime folder.
    fs::permissions(home_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // Unsetting every captured variable before setting the few below means nothing else from the
    // outer environment reaches the commands.
    for (const auto& [k, v] : saved_) Environment::unset(k);
    Environment::set("HOME", home_.string());
    Environment::set("XDG_CONFIG_HOME", (home_ / ".config").string());
    Environment::set("XDG_DATA_HOME", (home_ / ".local/share").string());
    Environment::set("XDG_STATE_HOME", (home_ / ".local/state").string());
    Environment::set("XDG_CACHE_HOME", (home_ / ".cache").string());
    Environment::set("XDG_RUNTIME_DIR", (home_ / "runtime").string());
    Environment::set("TMPDIR", home_.string());
    // PATH holds only the empty bin folder, so a command that looks up an outside program by name
    // finds none.
    Environment::set("PATH", (home_ / "bin").string());
    nl::platform::reset_captured_dirs_for_tests();
  }
  void TearDown() override {
    // Variables the test added are removed before the saved ones are restored, because restoring
    // saved_ alone would leave new ones behind.
    for (const auto& [k, v] : Environment::snapshot()) Environment::unset(k);
    for (const auto& [k, v] : saved_) Environment::set(k, v);
    nl::platform::reset_captured_dirs_for_tests();
    fs::remove_all(home_);
  }

  std::map<std::string, std::string> saved_;
  fs::path home_;
};

// Invokes every name the dispatcher lists. A command counts as not built only when it fails with
// exactly not_built_error(name). That must hold for precisely the names in kNotBuilt, so a built
// command left in the set fails, and so does a stubbed one missing from it.
TEST_F(NotBuilt, ExactlyTheListedCommandsAnswerNotAvailable) {
  norvu_test::FakeApp f;
  f.shell.add_window("main", false);
  for (auto name_view : nl::command_names()) {
    const std::string name(name_view);
    auto it = kArgs.find(name);
    // Commands with no entry in kArgs get an empty object.
    const Json args = it == kArgs.end() ? Json::object() : it->second;

    // The reply may arrive from another thread, so it is handed over under a mutex and a condition
    // variable.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Json>> reply;
    ASSERT_TRUE(nl::invoke_handler(f.app, name, args, [&](Result<Json> r) {
      std::lock_guard l(mu);
      reply.emplace(std::move(r));
      cv.notify_all();
    }));
    std::unique_lock l(mu);
    // The 30-second limit stops a command that never replies from hanging the run, and the failure
    // names it.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return reply.has_value(); }))
        << name;

    // A command that fails with any other error counts as built.
    const bool not_built = !reply->ok() && reply->error() == nl::not_built_error(name);
    EXPECT_EQ(not_built, kNotBuilt.count(name) == 1)
        << name << " replied " << (reply->ok() ? reply->value().dump() : reply->error());
  }
}

}  // namespace
