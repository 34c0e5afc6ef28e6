// Every command of the table driven once from the page's side, through the real table, in one world
// of fakes where each body leaves a trace that no other body leaves: the row of a command must
// reach that command's body and no other's. The bridge and Codex bodies run over the fake spawner
// and process list, so nothing outside the test runs or is ended.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assist/assist.h"
#include "commands/dispatcher.h"
#include "commands/utility_commands.h"
#include "engine/sidecar.h"
#include "platform/os.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "update/manager.h"

namespace {

namespace fs = std::filesystem;
namespace nl = norvu_lib;
namespace upd = norvu_lib::update;
using norvu_lib::Json;
using norvu_lib::Result;

// Port stored as the world's engine port; only the get_sidecar_port row checks for it, and
// kWorldEnginePort must differ from the bridge's port for the fake net's answer below to tell them
// apart.
constexpr uint16_t kWorldEnginePort = 18555;
// Only the smart_clipboard_send row sends this text, so finding it on the fake clipboard proves
// that body ran.
const std::string kPrompt = "a prompt that only the clipboard relay writes";
// Version of the update the world offers; the update_status and update_snooze rows look for it.
const std::string kOfferedVersion = "9.9.9";

// Builds the outcome of a program that ran and exited with `code`, for the fake spawner's answers.
nl::platform::RunOutcome exited(int code, std::string out = {}, std::string err = {}) {
  nl::platform::RunOutcome o;
  o.status.code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Everything a body may touch, made afresh for each command: folders in a scratch folder, the
// operating-system services faked, a shell that records, and the process's update manager in a
// known state (an offered version whose install waits for the engine, its wait loop running).
struct World {
  // Every folder of the world lives under this scratch folder, so bodies never write outside it.
  norvu_test::ScratchDir root{"norvu-bodies"};
  norvu_test::FakeOs os;
  // The app is built over the fake OS services, so each body that asks the platform reaches the
  // fakes set below.
  norvu_test::FakeApp f{os.services()};
  fs::path home = root.path() / "home";
  fs::path temp = root.path() / "tmp";
  fs::path resources = root.path() / "app" / "resources";

  World() {
    // Folders a body may read or write must exist first; creating them up front keeps a missing
    // folder from failing a body for the wrong reason.
    for (const fs::path& dir :
         {home / ".config", home / ".local" / "share", home / ".local" / "state", home / "Desktop",
          home / "a folder", home / ".codex", temp, resources / "claude-bridge"}) {
      fs::create_directories(dir);
    }
    // A bridge script is present in the resources, so the bridge_launch body gets as far as the
    // deploy's mkdir step, which the fake spawner fails.
    std::ofstream(resources / "claude-bridge" / "bridge.mjs") << "// bridge";
    // The codex_status row expects this path in its reply, and the codex_logout row expects this
    // file to be gone afterwards.
    std::ofstream(home / ".codex" / "auth.json")
        << R"({"tokens":{"access_token":"t","account_id":"acct"}})";

    os.paths.profile = home;
    os.paths.roaming = home / ".config";
    os.paths.local = home / ".local" / "share";
    os.paths.state = home / ".local" / "state";
    os.paths.desktop = home / "Desktop";
    os.paths.temp = temp;
    os.paths.exe = root.path() / "app" / "norvu";
    // PATH names only a bin folder inside the scratch folder, so no program outside the world can
    // be found through it.
    os.env.set("HOME", home.string());
    os.env.set("PATH", (root.path() / "bin").string());
    // The get_os_username and get_device_id rows expect these two names back.
    os.info.user = "ann";
    os.info.host = "box";
    os.info.languages = {"ko-KR"};
    // The engine's port answers; nothing listens on the bridge's, but one process is listed there.
    os.net.set_accepts([](uint16_t port) { return port != nl::assist::kBridgePort; });
    // The one listed process: bridge_stop must end exactly 4242, and bridge_status must end none.
    os.proc.listeners = {4242};
    os.spawn.executables = {{"bash", "/bin/bash"}, {"codex", root.path() / "bin" / "codex"}};
    // Fake spawner: the answer is chosen by the program name or by the script text in the second
    // argument, e.g. the codex program answers "codex-cli 1.2.3", which codex_install's row
    // expects in its reply.
    os.spawn.run = [](const nl::platform::RunSpec& spec) -> Result<nl::platform::RunOutcome> {
      // The second argument is taken as the script; with fewer than two arguments the script is
      // empty and only the program name can match.
      const std::string script = spec.args.size() > 1 ? spec.args[1] : std::string();
      if (contains(spec.program, "codex")) return exited(0, "codex-cli 1.2.3\n");
      // The node and claude answers here make up bridge_check_prerequisites' message "Node v20.1.0
      // + Claude Code 1.0.0 — ready".
      if (contains(script, "node --version")) return exited(0, "v20.1.0\n");
      if (contains(script, "claude --version")) return exited(0, "1.0.0\n");
      // mkdir exits 1 with this stderr, which bridge_launch's row expects at the end of its
      // "Deploy failed" message.
      if (contains(script, "mkdir -p")) return exited(1, "", "read-only file system");
      // Any other program gives an error result, not an exit outcome.
      return nl::make_error("no such program in this world");
    };

    // Two windows: "main", whose operations other tests inspect, and "app-gone", which only
    // remove_app_shortcut's row expects closed.
    f.shell.add_window("main", false);
    f.shell.add_window("app-gone", true);
    // The folder the fake picker returns; select_workspace_dialog's row expects it.
    f.shell.folder_answer = (home / "picked").string();
    // Autostart reads as on, so autostart_get replies true while only autostart_set's `on: false`
    // makes a disable call.
    f.shell.autostart_state = true;
    f.shell.shortcut_folders = {home / "Desktop"};
    f.state.sidecar_port.set(kWorldEnginePort);
    f.state.clipboard_mode.set({nl::ClipboardMode::Kind::Gemini, ""});
    f.state.pending_deep_links.set({"norvu://gallery/world"});

    // The update manager belongs to the process, so its state is overwritten whole: offered
    // version, phase Waiting, and the wait loop marked as running.
    f.updates.edit_state([&](upd::UpdateState& s) {
      s = upd::UpdateState{};
      upd::Update offered;
      offered.version = kOfferedVersion;
      s.update = offered;
      s.phase = upd::UpdatePhase::Waiting;
      s.idle_loop_running = true;  // no loop of this test's starts
    });
  }
  // Resets the process-wide update state, so the next World, or another test, does not inherit
  // this one's offered update.
  ~World() {
    f.updates.edit_state([](upd::UpdateState& s) { s = upd::UpdateState{}; });
  }

  upd::UpdateState update_state() const { return f.updates.snapshot(); }
  // Collects the "phase" of each "update-state" event the shell received, in the order they were
  // sent.
  std::vector<std::string> update_phases_told() const {
    std::vector<std::string> out;
    for (const auto& e : f.shell.events_named("update-state")) out.push_back(e.payload["phase"]);
    return out;
  }
};

// Invokes a command through the real table and waits up to 30 s for its reply; the reply may come
// from another thread, so it is stored under the mutex and signalled.
Result<Json> call(World& w, const std::string& command, const Json& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> reply;
  // invoke_handler must report the name as handled; the streamed command name shows which call
  // failed.
  EXPECT_TRUE(nl::invoke_handler(w.f.app, command, args, [&](Result<Json> r) {
    std::lock_guard l(mu);
    reply.emplace(std::move(r));
    cv.notify_all();
  })) << command;
  std::unique_lock l(mu);
  // The predicate guards against spurious wake-ups; on timeout the caller gets an error result
  // instead of a reply.
  if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return reply.has_value(); }))
    return nl::make_error("no reply within the deadline");
  return *reply;
}

bool is(const Result<Json>& r, const Json& value) {
  return r.ok() && *r == value;
}
// rfind(start, 0) == 0 is a prefix test: the error text must begin with `start`.
bool failed_with(const Result<Json>& r, const std::string& start) {
  return !r.ok() && r.error().rfind(start, 0) == 0;
}
// Holds only for an ok reply that is an object and has `key` with exactly `value`.
bool member_is(const Result<Json>& r, const char* key, const Json& value) {
  return r.ok() && r->is_object() && r->contains(key) && (*r)[key] == value;
}

// One row per command: the arguments a page sends, and the trace that only this command's body
// leaves in the world.
struct Body {
  const char* command;
  Json args;
  // Predicate over the reply and the world; true when the trace that only this command's body
  // leaves is present.
  std::function<bool(const Result<Json>&, World&)> ran;
};

std::vector<Body> bodies() {
  using R = const Result<Json>&;
  // Each predicate must be false in a world where any other command ran, including those that only
  // check the reply, which another body's reply must never equal.
  return {
      {"ui_heartbeat", Json::object(),
       [](R, World& w) { return w.f.app.flags().ui_heartbeat_stamp.load() != 0; }},
      {"get_workspace_path", Json::object(),
       [](R r, World& w) {
         // The default workspace path under home; the folder itself is never created, only its
         // path is compared.
         return is(r, Json((w.home / "Documents" / "norvu-workspace").string()));
       }},
      {"select_workspace_dialog", Json::object(),
       [](R r, World& w) { return is(r, Json((w.home / "picked").string())); }},
      {"get_sidecar_port", Json::object(), [](R r, World&) { return is(r, kWorldEnginePort); }},
      {"engine_launch_secret", Json::object(),
       [](R r, World& w) { return is(r, Json(w.f.app.engine().launch_secret())); }},
      {"get_os_username", Json::object(), [](R r, World&) { return is(r, Json("ann")); }},
      {"get_device_id", Json::object(),
       [](R r, World&) { return is(r, Json(nl::device_id_for("box", "ann"))); }},
      {"smart_clipboard_send",
       {{"request", {{"prompt", kPrompt}, {"mode", "ChatGPT"}, {"timeout_seconds", 0}}}},
       [](R, World& w) {
         // The shell fake is locked because smart_clipboard_send runs as a task on another thread
         // and may still be writing.
         std::lock_guard l(w.f.shell.mu);
         return w.f.shell.clipboard_text == kPrompt;
       }},
      {"bridge_check_prerequisites", Json::object(),
       [](R r, World&) {
         return member_is(r, "message", "Node v20.1.0 + Claude Code 1.0.0 — ready");
       }},
      {"smart_clipboard_set_mode",
       {{"mode", {{"Custom", "my helper"}}}},
       [](R, World& w) {
         // The `{"Custom": "my helper"}` argument decodes to the Custom kind carrying that text;
         // the world started in Gemini mode, so only this body changes it.
         return w.f.state.clipboard_mode.get() ==
                nl::ClipboardMode{nl::ClipboardMode::Kind::Custom, "my helper"};
       }},
      {"smart_clipboard_get_mode", Json::object(), [](R r, World&) { return is(r, "Gemini"); }},
      {"bridge_launch", Json::object(),
       [](R r, World&) {
         return member_is(r, "message", "Deploy failed: WSL mkdir failed: read-only file system");
       }},
      {"bridge_stop", Json::object(),
       [](R, World& w) { return w.os.proc.killed() == std::vector<uint32_t>{4242}; }},
      {"bridge_status", Json::object(),
       [](R r, World& w) {
         // The bridge port is 8237 whether or not anything listens; requiring nothing killed keeps
         // this row false after bridge_stop.
         return is(r, Json::parse(R"({"running":false,"port":8237})")) &&
                w.os.proc.killed().empty();
       }},
      {"update_status", Json::object(),
       [](R r, World& w) {
         // No last check is allowed, so this row stays false after update_check_now, which sets
         // one.
         return member_is(r, "version", kOfferedVersion) && !w.update_state().last_check;
       }},
      {"update_apply",
       {{"force", false}},
       [](R, World& w) {
         // With force false, the apply body asks the engine whether it is busy; a request to that
         // path on the fake net is its trace.
         for (const auto& c : w.os.net.calls("request")) {
           if (c.path == "/api/v2/system/busy") return true;
         }
         return false;
       }},
      {"update_apply_when_idle", Json::object(),
       [](R r, World& w) {
         // A null reply, exactly one "waiting" phase told, and no snooze; snoozing fails this row
         // and meets update_snooze's.
         return is(r, nullptr) && w.update_phases_told() == std::vector<std::string>{"waiting"} &&
                !w.update_state().snoozed;
       }},
      {"update_cancel_wait", Json::object(),
       [](R, World& w) { return w.update_state().phase == upd::UpdatePhase::Ready; }},
      {"update_snooze", Json::object(),
       [](R, World& w) {
         // The snooze must record the offered version as its first member.
         auto s = w.update_state();
         return s.snoozed && s.snoozed->first == kOfferedVersion;
       }},
      {"update_check_now", Json::object(),
       [](R, World& w) { return w.update_state().last_check.has_value(); }},
      {"autostart_get", Json::object(),
       [](R r, World& w) {
         std::lock_guard l(w.f.shell.mu);
         // No disable call, so autostart_set's trace is not mistaken for this one.
         return is(r, true) && w.f.shell.autostart_disable_calls == 0;
       }},
      {"autostart_set",
       {{"on", false}},
       [](R, World& w) {
         std::lock_guard l(w.f.shell.mu);
         // `on: false` must make exactly one disable call.
         return w.f.shell.autostart_disable_calls == 1;
       }},
      {"open_folder",
       {{"path", "/srv/a folder"}},
       [](R, World& w) {
         std::lock_guard l(w.f.shell.mu);
         // The folder is passed to the shell exactly as the page sent it, spaces included.
         return w.f.shell.opened_folders == std::vector<std::string>{"/srv/a folder"};
       }},
      {"save_and_open_html",
       {{"html", "<p>x</p>"}, {"filename", "report.html"}},
       [](R, World& w) {
         std::lock_guard l(w.f.shell.mu);
         // The HTML is saved under the temp folder's "norvu" subfolder with the given file name,
         // and that path, and only that one, is opened.
         return w.f.shell.opened_paths ==
                std::vector<std::string>{(w.temp / "norvu" / "report.html").string()};
       }},
      {"codex_status", Json::object(),
       [](R r, World& w) {
         return member_is(r, "auth_path", (w.home / ".codex" / "auth.json").string());
       }},
      {"codex_install", Json::object(),
       [](R r, World&) { return is(r, "이미 설치됨: codex-cli 1.2.3"); }},
      {"codex_login", Json::object(),
       [](R r, World&) { return failed_with(r, "login 실행 실패"); }},
      {"codex_logout", Json::object(),
       [](R, World& w) { return !fs::exists(w.home / ".codex" / "auth.json"); }},
      {"check_resources_ready", Json::object(),
       [](R r, World&) { return r.ok() && r->is_object() && r->contains("imagemagick"); }},
      {"check_path_types",
       {{"paths", {"/nonexistent/for/the/world"}}},
       [](R r, World&) {
         // A path that does not exist reports both exists and isDir as false, with the path echoed
         // back.
         return is(r, Json::parse(R"([{"exists":false,"isDir":false,)"
                                  R"("path":"/nonexistent/for/the/world"}])"));
       }},
      {"take_deep_links", Json::object(),
       [](R r, World& w) {
         // Taking the deep links returns the pending ones and leaves none pending.
         return is(r, Json::array({"norvu://gallery/world"})) &&
                w.f.state.pending_deep_links.get().empty();
       }},
      {"open_in_main",
       {{"path", "/apps/12"}},
       [](R, World& w) { return w.f.shell.events_named("open-in-main").size() == 1; }},
      {"create_app_shortcut",
       {{"id", "notes"}, {"title", "Notes"}, {"iconPath", ""}},
       [](R, World& w) {
         std::lock_guard l(w.f.shell.mu);
         return !w.f.shell.shortcut_writes.empty();
       }},
      {"remove_app_shortcut",
       {{"id", "gone"}},
       [](R, World& w) {
         std::lock_guard l(w.f.shell.mu);
         // The app id "gone" is forgotten under the "com.norvu.app." prefix, and its window
         // "app-gone" is closed.
         return w.f.shell.forgotten == std::vector<std::string>{"com.norvu.app.gone"} &&
                !w.f.shell.windows.count("app-gone");
       }},
  };
}

// Each row's name is unique, and the rows' names are exactly the table's names, neither more nor
// fewer.
TEST(CommandBodies, TheTestKnowsEveryCommandOfTheTable) {
  std::set<std::string> known;
  // insert(...).second is false for a name already seen, which flags a duplicate row.
  for (const auto& b : bodies()) EXPECT_TRUE(known.insert(b.command).second) << b.command;
  std::set<std::string> table;
  for (auto name : nl::command_names()) table.insert(std::string(name));
  EXPECT_EQ(known, table);
}

TEST(CommandBodies, EachCommandReachesItsOwnBodyAndNoOther) {
  const auto rows = bodies();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    // A fresh World for each command, so no earlier body's trace is present; its destructor resets
    // the shared update state.
    World w;
    const auto reply = call(w, row.command, row.args);
    std::vector<std::string> traced;
    for (const auto& other : rows) {
      // Every row's predicate is tried against this one reply and world, to catch both a missing
      // trace and a trace left by another body.
      if (other.ran(reply, w)) traced.emplace_back(other.command);
    }
    // Only the called command's own trace may appear; the message prints the reply or its error.
    EXPECT_EQ(traced, std::vector<std::string>{row.command})
        << "replied " << (reply.ok() ? reply->dump() : "error: " + reply.error());
  }
}

}  // namespace
