// Every command called with valid arguments through the real table, over fakes, under a temporary
// home with an empty PATH, so no body reaches the user's files or an outside program: that every
// command answers, and that the commands get their arguments and platform values in the right
// places.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "commands/dispatcher.h"
#include "commands/utility_commands.h"
#include "desktop/autostart.h"
#include "desktop/main_window.h"
#include "platform/os.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using norvu_lib::Json;
using norvu_lib::Result;
namespace nl = norvu_lib;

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

// Each test gets its own TemporaryHome, and SetUp calls clear_environment before the body runs, so
// every command called here sees only that home's values.
class InATemporaryHome : public ::testing::Test {
 protected:
  void SetUp() override { home.clear_environment(); }

  norvu_test::TemporaryHome home;
  // Initialised from home, so it must stay declared after home: members are constructed in
  // declaration order.
  const fs::path home_ = home.home();
};

// Both subclasses are empty and only give the two tests distinct suite names over the same
// temporary-home setup.
class EveryCommand : public InATemporaryHome {};
class TableWiring : public InATemporaryHome {};

// The error text call() returns when no reply comes; AnswersValidArguments compares against it to
// tell a silent body from one that replied with an error.
const std::string kNoReply = "no reply within the deadline";

// Sends one command through invoke_handler and blocks until the reply callback fires, turning the
// asynchronous reply into a plain return value. The callback may run on another thread, so the
// reply is stored under mu and signalled through cv. wait_for with a predicate also covers a reply
// that arrived before the wait began. A false return from invoke_handler is reported as a failure
// tagged with the name, and the wait still follows. After 30 seconds with no reply it returns
// kNoReply as an error.
Result<Json> call(norvu_test::FakeApp& f, const std::string& name, const Json& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> reply;
  EXPECT_TRUE(nl::invoke_handler(f.app, name, args, [&](Result<Json> r) {
    std::lock_guard l(mu);
    reply.emplace(std::move(r));
    cv.notify_all();
  })) << name;
  std::unique_lock l(mu);
  if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return reply.has_value(); }))
    return nl::make_error(kNoReply);
  return *reply;
}

// A body that drops its reply leaves the page's promise waiting for ever.
TEST_F(EveryCommand, AnswersValidArguments) {
  // One FakeApp serves every command in turn, so fake state changed by one body is seen by the
  // commands after it; a window named main is added first for bodies that address it.
  norvu_test::FakeApp f;
  f.shell.add_window("main", false);
  // Walks every name the table reports, so a command added to the table is covered without editing
  // this test; a name missing from kArgs gets an empty object.
  for (auto name_view : nl::command_names()) {
    const std::string name(name_view);
    auto it = kArgs.find(name);
    const Json args = it == kArgs.end() ? Json::object() : it->second;

    auto reply = call(f, name, args);
    // Passes on success and on any error except the timeout. Only a missing reply fails, because
    // under the fakes and an empty PATH many bodies may answer with an error.
    EXPECT_TRUE(reply.ok() || reply.error() != kNoReply) << name << " never replied";
  }
}

// Each reply or effect shows which argument went where and which platform value was read, so a
// row of the table that swaps two arguments, drops one or reads the wrong value fails here.
TEST_F(TableWiring, ValidArgumentsAndPlatformValuesReachTheirBodies) {
  using Fake = norvu_test::FakeApp;
  // value_or keeps this a path when user_temp_dir yields nothing; the save_and_open_html row then
  // expects its file under /nonexistent.
  const fs::path temp = home.services().paths->user_temp_dir().value_or("/nonexistent");
  // The space in the name makes a body that splits or quotes the path wrongly return a different
  // string.
  const fs::path picked = home_ / "picked ws";
  // Made before the rows so check_path_types sees one existing folder next to one missing path.
  fs::create_directories(home_ / "a folder");
  // One row: the command and its arguments, an optional setup on the fresh FakeApp, the exact
  // reply expected, and an optional check of side effects; null functions are skipped.
  struct Row {
    const char* command;
    Json args;
    std::function<void(Fake&)> before;
    Json reply;
    std::function<void(Fake&)> after;
  };
  // Each row runs on a FakeApp of its own, but the files under home_ persist from row to row,
  // since home lives for the whole test.
  const Row rows[] = {
      {"get_workspace_path", Json::object(), nullptr,
       Json((home_ / "Documents" / "norvu-workspace").string()),
       [&](Fake&) { EXPECT_TRUE(fs::is_directory(home_ / "Documents" / "norvu-workspace")); }},
      {"select_workspace_dialog", Json::object(),
       [&](Fake& f) { f.shell.folder_answer = picked.string(); }, Json(picked.string()),
       [&](Fake& f) {
         // The picked folder must become the workspace: its sessions folder exists, and a later
         // get_workspace_path on the same app returns it instead of the Documents default.
         EXPECT_TRUE(fs::is_directory(picked / "sessions"));
         EXPECT_EQ(call(f, "get_workspace_path", Json::object()).value_or(Json()),
                   Json(picked.string()));
       }},
      {"get_device_id", Json::object(), nullptr,
       Json(nl::device_id_for(home.services().info->host_name().value_or("unknown"),
                              home.services().info->user_name().value_or("unknown"))),
       nullptr},
      {"autostart_get", Json::object(), [](Fake& f) { f.shell.autostart_state = true; }, Json(true),
       nullptr},
      {"autostart_set",
       {{"on", true}},
       nullptr,
       Json(true),
       [](Fake& f) { EXPECT_EQ(f.shell.autostart_enable_calls, 1); }},
      {"autostart_set",
       {{"on", false}},
       [](Fake& f) { f.shell.autostart_state = true; },
       Json(false),
       [&](Fake& f) {
         // Turning autostart off calls the service's disable once and leaves an autostart-off
         // marker in the app's data folder.
         EXPECT_EQ(f.shell.autostart_disable_calls, 1);
         EXPECT_TRUE(fs::exists(home_ / ".norvu" / "data" / "autostart-off"));
       }},
      {"open_folder",
       {{"path", "/srv/two words"}},
       nullptr,
       Json(nullptr),
       [](Fake& f) {
         // The path containing a space reaches the folder handler as one unsplit string.
         EXPECT_EQ(f.shell.opened_folders, std::vector<std::string>{"/srv/two words"});
       }},
      {"save_and_open_html",
       {{"html", "<p>x</p>"}, {"filename", "report.html"}},
       nullptr,
       Json((temp / "norvu" / "report.html").string()),
       [&](Fake& f) {
         // The html argument becomes the file's content and the filename its name under
         // temp/norvu, and that same path is the one handed to the opener.
         EXPECT_EQ(norvu_test::read_file(temp / "norvu" / "report.html"), "<p>x</p>");
         EXPECT_EQ(f.shell.opened_paths,
                   std::vector<std::string>{(temp / "norvu" / "report.html").string()});
       }},
      {"check_path_types",
       {{"paths", {(home_ / "a folder").string(), (home_ / "none").string()}}},
       nullptr,
       Json{{{"exists", true}, {"isDir", true}, {"path", (home_ / "a folder").string()}},
            {{"exists", false}, {"isDir", false}, {"path", (home_ / "none").string()}}},
       nullptr},
      {"update_status", Json::object(), nullptr,
       Json::parse(R"({"phase":"idle","version":null,"current":"2.2.5403","notes":null,)"
                   R"("critical":false,"hidden":false})"),
       nullptr},
      {"update_snooze", Json::object(), nullptr, Json(nullptr),
       [](Fake& f) {
         // update_snooze must emit exactly one update-state event, whose payload reports the idle
         // phase.
         auto sent = f.shell.events_named("update-state");
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].target, "");
         EXPECT_EQ(sent[0].payload["phase"], "idle");
       }},
      {"update_cancel_wait", Json::object(), nullptr, Json(nullptr),
       [](Fake& f) { EXPECT_TRUE(f.shell.events_named("update-state").empty()); }},
      {"smart_clipboard_set_mode",
       {{"mode", {{"Custom", "내 도우미"}}}},
       nullptr,
       Json(nullptr),
       [](Fake& f) {
         // A Custom mode holding non-ASCII text must round-trip: get_mode on the same app returns
         // exactly the object that was set.
         EXPECT_EQ(call(f, "smart_clipboard_get_mode", Json::object()).value_or(Json()),
                   Json({{"Custom", "내 도우미"}}));
       }},
      {"codex_logout", Json::object(),
       [&](Fake&) {
         // Plants an auth file so logout has something to delete; the after step checks that it is
         // gone.
         fs::create_directories(home_ / ".codex");
         std::ofstream(home_ / ".codex" / "auth.json") << "{}";
       },
       Json("로그아웃 완료"),
       [&](Fake&) { EXPECT_FALSE(fs::exists(home_ / ".codex" / "auth.json")); }},
      {"codex_status", Json::object(), nullptr,
       Json({{"cli_installed", false},
             {"cli_version", ""},
             {"logged_in", false},
             {"account_id", ""},
             {"auth_path", (home_ / ".codex" / "auth.json").string()}}),
       nullptr},
      {"bridge_check_prerequisites", Json::object(), nullptr,
       Json({{"node_available", false},
             {"node_version", ""},
             {"claude_available", false},
             {"claude_version", ""},
             {"ready", false},
             {"message", "Missing: Node.js, Claude Code CLI"}}),
       nullptr},
      {"open_in_main",
       {{"path", "/apps/12"}},
       nullptr,
       Json(nullptr),
       [](Fake& f) {
         // open_in_main sends the path as the payload of one event aimed at the main window, and
         // makes that window visible.
         auto sent = f.shell.events_named("open-in-main");
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].target, "main");
         EXPECT_EQ(sent[0].payload, Json("/apps/12"));
         EXPECT_TRUE(f.shell.windows["main"].visible);
       }},
  };
  for (const auto& r : rows) {
    // Names the row in every failure, which matters because autostart_set appears twice with
    // different arguments.
    SCOPED_TRACE(std::string(r.command) + " " + r.args.dump());
    // A fresh FakeApp over the shared services, so counters such as autostart_enable_calls and the
    // recorded events start at zero in every row.
    Fake f{home.services()};
    f.shell.add_window("main", false);
    if (r.before) r.before(f);
    auto reply = call(f, r.command, r.args);
    // A failed reply stops the test with its error text, since the exact comparison and the after
    // step would mean nothing without it.
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, r.reply);
    if (r.after) r.after(f);
  }
}

}  // namespace
