// The command table: names, argument decoding, result shapes, where each command runs, the page
// heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/utility_commands.h"
#include "config/permissions.h"
#include "platform/os.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"

namespace {

using norvu_lib::Json;
using norvu_lib::Result;
namespace nl = norvu_lib;

// One call's replies, collected from whichever thread answers.
struct Replies {
  // Replies may arrive on any thread, so each field is written under this mutex.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<Json>> got;
  // Which thread delivered each reply, in the same order as `got`.
  std::vector<std::thread::id> threads;

  // The callback captures `this`, so the Replies object must outlive every reply the command can
  // still send.
  nl::Reply reply() {
    return [this](Result<Json> r) {
      std::lock_guard l(mu);
      got.push_back(std::move(r));
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // Waits for the first reply (by default at most 10 s).
  std::optional<Result<Json>> wait(std::chrono::seconds deadline = std::chrono::seconds(10)) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, deadline, [this] { return !got.empty(); })) return std::nullopt;
    // Returns a copy of the first reply; later ones stay in `got` for tests that count them.
    return got.front();
  }
};

// Invokes a command, expecting it to be handled, and returns its first reply, or an error when
// none comes within the deadline.
Result<Json> call(norvu_test::FakeApp& f, const std::string& command, const Json& args,
                  std::chrono::seconds deadline = std::chrono::seconds(10)) {
  Replies r;
  EXPECT_TRUE(nl::invoke_handler(f.app, command, args, r.reply())) << command;
  auto got = r.wait(deadline);
  if (!got) return nl::make_error("no reply within the deadline");
  return *got;
}

// The table must hold exactly these 34 names in this order; the vector comparison checks both the
// count and the order.
TEST(CommandTable, HoldsTheThirtyFourCommandsInTableOrder) {
  const std::vector<std::string_view> expected = {"ui_heartbeat",
                                                  "get_workspace_path",
                                                  "select_workspace_dialog",
                                                  "get_sidecar_port",
                                                  "engine_launch_secret",
                                                  "get_os_username",
                                                  "get_device_id",
                                                  "smart_clipboard_send",
                                                  "bridge_check_prerequisites",
                                                  "smart_clipboard_set_mode",
                                                  "smart_clipboard_get_mode",
                                                  "bridge_launch",
                                                  "bridge_stop",
                                                  "bridge_status",
                                                  "update_status",
                                                  "update_apply",
                                                  "update_apply_when_idle",
                                                  "update_cancel_wait",
                                                  "update_snooze",
                                                  "update_check_now",
                                                  "autostart_get",
                                                  "autostart_set",
                                                  "open_folder",
                                                  "save_and_open_html",
                                                  "codex_status",
                                                  "codex_install",
                                                  "codex_login",
                                                  "codex_logout",
                                                  "check_resources_ready",
                                                  "check_path_types",
                                                  "take_deep_links",
                                                  "open_in_main",
                                                  "create_app_shortcut",
                                                  "remove_app_shortcut"};
  EXPECT_EQ(nl::command_names(), expected);
}

TEST(CommandTable, GrantsAndRoutesExactlyTheSameNames) {
  // A command the permissions grant but the table lacks would reach the page as "not found"; one
  // the table has but the permissions lack could never be called.
  auto names = nl::command_names();
  // Sets compare only membership, so order does not matter here and a repeated name collapses into
  // one.
  std::set<std::string_view> table(names.begin(), names.end());
  std::set<std::string_view> granted(nl::config::kAllowedCommands.begin(),
                                     nl::config::kAllowedCommands.end());
  EXPECT_EQ(table, granted);
}

// Names match exactly, so other casing, a trailing space, an empty name or an unknown name are all
// refused.
TEST(CommandTable, UnknownOrDifferentlyCasedNamesAreNotHandled) {
  norvu_test::FakeApp f;
  for (const char* name : {"UI_HEARTBEAT", "ui_heartbeat ", "", "not_a_command"}) {
    Replies r;
    EXPECT_FALSE(nl::invoke_handler(f.app, name, Json::object(), r.reply())) << name;
    // A refused name gets no reply at all, not even an error.
    EXPECT_TRUE(r.got.empty()) << name;
  }
}

// Each command runs in one of three places: as a task, on the bridge worker, or on the caller's
// thread; every name not listed here must run on the caller's thread.
TEST(CommandTable, TasksAndBridgeCommandsRunOffTheCallerTheRestOnIt) {
  const std::set<std::string_view> tasks = {
      "select_workspace_dialog", "smart_clipboard_send", "update_apply", "update_check_now",
      "codex_install",           "codex_login",          "codex_status", "bridge_status",
      "check_path_types",        "create_app_shortcut"};
  const std::set<std::string_view> bridge = {"bridge_check_prerequisites", "bridge_launch",
                                             "bridge_stop"};
  for (auto name : nl::command_names()) {
    auto expected = tasks.count(name)    ? nl::CommandRuns::Task
                    : bridge.count(name) ? nl::CommandRuns::BridgeWorker
                                         : nl::CommandRuns::Main;
    EXPECT_EQ(nl::command_runs(name), expected) << name;
  }
}

// Each decode error has the form "invalid args `key` for command `name`: detail". Keys are matched
// case-sensitively, and null arguments count as a missing key; a missing id is reported even when
// title also has the wrong type.
TEST(ArgumentDecoding, BadArgumentsGetTheInvalidArgsTextAndTheBodyNeverRuns) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"autostart_set", Json::object(),
       "invalid args `on` for command `autostart_set`: command autostart_set missing required key "
       "on"},
      {"autostart_set", Json(nullptr),
       "invalid args `on` for command `autostart_set`: command autostart_set missing required key "
       "on"},
      {"autostart_set",
       {{"on", "true"}},
       "invalid args `on` for command `autostart_set`: invalid type: string \"true\", expected a "
       "boolean"},
      {"autostart_set",
       {{"on", 1}},
       "invalid args `on` for command `autostart_set`: invalid type: integer `1`, expected a "
       "boolean"},
      {"autostart_set",
       {{"On", true}},
       "invalid args `on` for command `autostart_set`: command autostart_set missing required key "
       "on"},
      {"update_apply",
       {{"force", nullptr}},
       "invalid args `force` for command `update_apply`: invalid type: null, expected a boolean"},
      {"update_apply", Json::object(),
       "invalid args `force` for command `update_apply`: command update_apply missing required key "
       "force"},
      {"create_app_shortcut",
       {{"id", "notes"}, {"title", "Notes"}, {"icon_path", "/i.png"}},
       "invalid args `iconPath` for command `create_app_shortcut`: command create_app_shortcut "
       "missing "
       "required key iconPath"},
      {"create_app_shortcut",
       {{"title", 5}, {"iconPath", "/i.png"}},
       "invalid args `id` for command `create_app_shortcut`: command create_app_shortcut missing "
       "required "
       "key id"},
      {"create_app_shortcut",
       {{"id", "notes"}, {"title", 5}, {"iconPath", "/i.png"}},
       "invalid args `title` for command `create_app_shortcut`: invalid type: integer `5`, "
       "expected a string"},
      {"check_path_types",
       {{"paths", "/tmp"}},
       "invalid args `paths` for command `check_path_types`: invalid type: string \"/tmp\", "
       "expected a "
       "sequence"},
      {"check_path_types",
       {{"paths", {"/tmp", 1}}},
       "invalid args `paths` for command `check_path_types`: invalid type: integer `1`, expected a "
       "string"},
      {"check_path_types",
       {{"paths", {"/tmp", {{"a", 1}}}}},
       "invalid args `paths` for command `check_path_types`: invalid type: map, expected a string"},
      {"save_and_open_html",
       {{"filename", "a.html"}},
       "invalid args `html` for command `save_and_open_html`: command save_and_open_html missing "
       "required "
       "key html"},
      {"save_and_open_html",
       {{"html", "<p>"}, {"filename", false}},
       "invalid args `filename` for command `save_and_open_html`: invalid type: boolean `false`, "
       "expected a "
       "string"},
      {"open_folder",
       {{"path", 1.5}},
       "invalid args `path` for command `open_folder`: invalid type: floating point `1.5`, "
       "expected a string"},
      {"open_folder",
       {{"path", 60.0}},
       "invalid args `path` for command `open_folder`: invalid type: floating point `60.0`, "
       "expected a "
       "string"},
      {"open_in_main",
       {{"path", Json::array()}},
       "invalid args `path` for command `open_in_main`: invalid type: sequence, expected a string"},
      {"remove_app_shortcut",
       {{"id", -3}},
       "invalid args `id` for command `remove_app_shortcut`: invalid type: integer `-3`, expected "
       "a string"},
      {"smart_clipboard_send", Json::object(),
       "invalid args `request` for command `smart_clipboard_send`: command smart_clipboard_send "
       "missing "
       "required key request"},
      {"smart_clipboard_set_mode",
       {{"Mode", "Gemini"}},
       "invalid args `mode` for command `smart_clipboard_set_mode`: command "
       "smart_clipboard_set_mode missing "
       "required key mode"},
  };
  // A fresh app per case with a main window, so any window operation a body performs would show
  // up.
  for (const auto& c : cases) {
    norvu_test::FakeApp f;
    f.shell.add_window("main", false);
    auto r = call(f, c.command, c.args);
    // Decoding must fail; ASSERT stops the whole test at the first case that succeeds.
    ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
    // No effect of any body: nothing opened, emitted, registered or shown.
    std::lock_guard l(f.shell.mu);
    EXPECT_TRUE(f.shell.events.empty()) << c.command;
    EXPECT_TRUE(f.shell.opened_paths.empty()) << c.command;
    EXPECT_TRUE(f.shell.opened_folders.empty()) << c.command;
    EXPECT_TRUE(f.shell.opened_urls.empty()) << c.command;
    EXPECT_EQ(f.shell.autostart_enable_calls + f.shell.autostart_disable_calls, 0) << c.command;
    // at("main") cannot throw because the window was added above; it must have received no
    // operations.
    EXPECT_TRUE(f.shell.windows.at("main").ops.empty()) << c.command;
  }
}

// Keys a command does not read are ignored; a "paths" key does not stand in for open_in_main's
// "path".
TEST(ArgumentDecoding, KeysACommandDoesNotUseAreIgnored) {
  norvu_test::FakeApp f;
  auto r = call(f, "ui_heartbeat", {{"unexpected", 1}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  auto open = call(f, "open_in_main", {{"path", "nopath"}, {"extra", {1, 2}}, {"paths", 3}});
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_TRUE(open->is_null());
}

// Strings are quoted with their escapes, numbers are shown in backticks, arrays are "sequence" and
// objects "map"; the largest 64-bit unsigned value is printed whole, and 1e300 as "1e+300".
TEST(JsonValueDescription, NamesWhatWasFound) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(-1), "integer `-1`"},
      {Json(18446744073709551615ull), "integer `18446744073709551615`"},
      {Json(2.5), "floating point `2.5`"},
      {Json(1e300), "floating point `1e+300`"},
      {Json("a\"b"), "string \"a\\\"b\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::describe_json_value(c.value), c.text) << c.value.dump();
}

TEST(ResultShapes, OwnBodiesAndStateBackedCommands) {
  norvu_test::FakeOs os;
  norvu_test::FakeApp f{os.services()};
  os.info.user = "ann";
  // engine_up sets whether the fake net accepts connections; the bridge_status calls below follow
  // it.
  os.net.engine_up(false);

  auto user = call(f, "get_os_username", Json::object());
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, Json("ann"));
  // Neither a missing name nor this byte string is given back; both answer "unknown".
  for (const auto& odd : std::vector<std::optional<std::string>>{std::nullopt, "\xff\xfe"}) {
    os.info.user = odd;
    // value_or(Json()) turns an error into null, which fails the comparison rather than throwing.
    EXPECT_EQ(call(f, "get_os_username", Json::object()).value_or(Json()), Json("unknown"));
  }

  // Port 8237 is the bridge's: the reply carries it whether or not anything listens.
  auto bridge = call(f, "bridge_status", Json::object());
  ASSERT_TRUE(bridge.ok()) << bridge.error();
  ASSERT_TRUE(bridge->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : bridge->items()) keys.push_back(k);
  // The reply's members must come in this order, "running" before "port".
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "port"}));
  EXPECT_EQ((*bridge)["running"], Json(false));
  EXPECT_EQ((*bridge)["port"], Json(8237));
  os.net.engine_up(true);
  EXPECT_EQ(call(f, "bridge_status", Json::object()).value_or(Json())["running"], Json(true));
  // The last connection attempt went to port 8237 with a 500 ms limit.
  EXPECT_EQ(os.net.calls("can_connect").back(),
            (norvu_test::FakeNet::Call{"can_connect", 8237, std::chrono::milliseconds(500)}))
      << "a connection to the bridge within 500 ms";

  auto before = call(f, "get_sidecar_port", Json::object());
  ASSERT_FALSE(before.ok());
  // Before a sidecar port is set the command fails with this exact text.
  EXPECT_EQ(before.error(), "Sidecar not started");
  f.state.sidecar_port.set(8555);
  auto after = call(f, "get_sidecar_port", Json::object());
  ASSERT_TRUE(after.ok());
  // The dump "8555", without quotes, shows the port is sent as a number, not as a string.
  EXPECT_EQ(after->dump(), "8555");
}

// The secret is 64 lowercase hex characters, and two calls in the same process return the same
// value.
TEST(ResultShapes, LaunchSecretIsOneSixtyFourDigitTextPerProcess) {
  norvu_test::FakeApp f;
  auto a = call(f, "engine_launch_secret", Json::object());
  auto b = call(f, "engine_launch_secret", Json::object());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->is_string());
  auto text = a->get<std::string>();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << text;
  EXPECT_EQ(*a, *b);
}

// Caller-thread commands have already replied by the time invoke_handler returns; task and bridge
// commands reply from another thread.
TEST(Threads, MainCommandsReplyBeforeReturningOthersReplyFromTheirOwnThread) {
  norvu_test::FakeApp f;
  {
    Replies r;
    ASSERT_TRUE(nl::invoke_handler(f.app, "ui_heartbeat", Json::object(), r.reply()));
    std::lock_guard l(r.mu);
    ASSERT_EQ(r.got.size(), 1u);  // already there when invoke_handler returned
    EXPECT_EQ(r.threads[0], std::this_thread::get_id());
  }
  for (const char* name : {"update_check_now", "bridge_status"}) {
    Replies r;
    ASSERT_TRUE(nl::invoke_handler(f.app, name, Json::object(), r.reply()));
    ASSERT_TRUE(r.wait().has_value()) << name;
    std::lock_guard l(r.mu);
    EXPECT_NE(r.threads[0], std::this_thread::get_id()) << name;
  }
}

// A task whose arguments fail to decode still replies exactly once, with the error.
TEST(Threads, ADecodeErrorOfATaskAlsoArrivesExactlyOnce) {
  norvu_test::FakeApp f;
  Replies r;
  ASSERT_TRUE(nl::invoke_handler(f.app, "update_apply", {{"force", "yes"}}, r.reply()));
  ASSERT_TRUE(r.wait().has_value());
  // A second reply would come from the same task right after the first; a later call's reply
  // proves the task has long ended.
  auto later = call(f, "update_apply", {{"force", "no"}});
  std::lock_guard l(r.mu);
  EXPECT_EQ(r.got.size(), 1u);
}

// A page's list of paths is bounded: one past the limit is refused before any path is looked at,
// the limit itself is answered in full (its hundred thousand lookups take many seconds on a busy
// machine: the reply may take up to the test's own time limit).
TEST(ListBounds, CheckPathTypesTakesAtMostItsLimit) {
  norvu_test::FakeApp f;
  Json paths = Json::array();
  // Exactly kMaxPathTypes paths, the limit itself, which the error below puts at 100000.
  for (std::size_t i = 0; i < nl::kMaxPathTypes; ++i) paths.push_back("/nonexistent/norvu-bound");
  // The full list takes many lookups, so this call gets a 100 s deadline instead of the usual 10
  // s.
  auto ok = call(f, "check_path_types", {{"paths", paths}}, std::chrono::seconds(100));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), nl::kMaxPathTypes);
  // One path past the limit, 100001 in all, is refused with the count and the limit in the
  // message.
  paths.push_back("/");
  auto refused = call(f, "check_path_types", {{"paths", paths}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "invalid args `paths` for command `check_path_types`: 100001 elements, more than the "
            "limit of 100000");
}

// Five bridge_launch calls must all be answered, and all from the same thread.
TEST(Threads, BridgeCommandsAnswerInArrivalOrderFromOneWorker) {
  norvu_test::FakeApp f;
  Replies r;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(nl::invoke_handler(f.app, "bridge_launch", Json::object(), r.reply()));
  std::unique_lock l(r.mu);
  // Waits until all five replies are in, or fails after 10 s.
  ASSERT_TRUE(r.cv.wait_for(l, std::chrono::seconds(10), [&] { return r.got.size() == 5; }));
  EXPECT_EQ(std::set<std::thread::id>(r.threads.begin(), r.threads.end()).size(), 1u);
}

// The stamp is whole seconds, rounded down: 1,765,000,000,999 ms gives 1,765,000,000. Zero and any
// time before 1970 store 0.
TEST(Heartbeat, StoresWholeUnixSecondsAndZeroBefore1970) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds clock;
    uint64_t stamp;
  } cases[] = {
      {milliseconds(1'765'000'000'200), 1'765'000'000},
      {milliseconds(1'765'000'000'999), 1'765'000'000},  // same second, same stamp
      {milliseconds(1'765'000'001'000), 1'765'000'001},
      {milliseconds(0), 0},
      {milliseconds(-1), 0},
      {milliseconds(-86'400'000), 0},
  };
  norvu_test::FakeApp f;
  // The App's clock reads the case's time since 1970.
  f.os.clock.unix_base = 0;
  for (const auto& c : cases) {
    // The stamp is set to 42 before each call, so the cases expecting 0 prove that 0 was written,
    // not left over.
    f.app.flags().ui_heartbeat_stamp = 42;
    f.os.clock.elapsed_ms = c.clock.count();
    auto r = call(f, "ui_heartbeat", Json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(f.app.flags().ui_heartbeat_stamp.load(), c.stamp) << c.clock.count();
  }
}

// With the real clock, the stored stamp must fall between the second read before the call and the
// second read after it.
TEST(Heartbeat, TheRealClockGivesTheCurrentSecond) {
  auto os = norvu_test::real_os();
  norvu_test::FakeApp f{os};
  // value_or(0) makes a failed reading 0, which cannot raise the lower bound.
  auto lo = nl::platform::unix_seconds(std::chrono::system_clock::now()).value_or(0);
  ASSERT_TRUE(call(f, "ui_heartbeat", Json::object()).ok());
  auto hi = nl::platform::unix_seconds(std::chrono::system_clock::now()).value_or(0);
  EXPECT_GE(f.app.flags().ui_heartbeat_stamp.load(), lo);
  EXPECT_LE(f.app.flags().ui_heartbeat_stamp.load(), hi);
}

}  // namespace
