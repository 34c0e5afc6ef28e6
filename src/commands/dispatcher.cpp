// The command table and its dispatcher.
//
// Each row names a command, where it runs and one function that decodes the page's arguments,
// calls the owner's body and converts the result. Decoding happens before the body, so a bad
// argument never reaches a body and causes no other effect.
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "app/args.h"
#include "app_windows/nrvapp.h"
#include "assist/assist.h"
#include "commands/utility_commands.h"
#include "common/fatal.h"
#include "common/log.h"
#include "common/utf8.h"
#include "desktop/autostart.h"
#include "desktop/deep_links.h"
#include "desktop/main_window.h"
#include "engine/sidecar.h"
#include "engine/supervisor.h"
#include "platform/os.h"
#include "update/manager.h"
#include "workspace/workspace.h"

namespace norvu_lib {

namespace {

// --- result conversion ---

Result<Json> from(Result<std::string> r) {
  if (!r) return make_error(r.error());
  return Json(std::move(r).value());
}
Result<Json> from(Result<bool> r) {
  if (!r) return make_error(r.error());
  return Json(r.value());
}
Result<Json> from(Result<uint16_t> r) {
  if (!r) return make_error(r.error());
  return Json(r.value());
}
Result<Json> from(const Status& s) {
  if (!s) return make_error(s.error());
  return Json(nullptr);
}

// --- bodies the dispatcher holds itself ---

Result<Json> ui_heartbeat(App& app) {
  app.flags().ui_heartbeat_stamp.store(app.os().clock->unix_seconds().value_or(0));
  return Json(nullptr);
}

Result<Json> get_os_username(platform::SystemInfo& info) {
  auto name = info.user_name();
  if (!name || !valid_utf8(*name)) return Json("unknown");
  return Json(*name);
}

Result<Json> bridge_status(App& app) {
  Json out = Json::object();
  out["running"] = assist::bridge_alive(app.os());
  out["port"] = assist::kBridgePort;
  return out;
}

// --- the table ---

using Run = Result<Json> (*)(App& app, const InputJson& args);
// A body that is also given the page's order of the keys of its argument `ordered_arg`.
using RunInOrder = Result<Json> (*)(App& app, const InputJson& args,
                                    const std::vector<std::string>& order);

struct Row {
  std::string_view name;
  CommandRuns runs;
  Run run;
  std::string_view ordered_arg{};
  RunInOrder run_in_order = nullptr;
};

#define NORVU_ARG(var, expr) \
  auto var = (expr);         \
  if (!var) return make_error(var.error())

const Row kTable[] = {
    {"ui_heartbeat", CommandRuns::Main,
     [](App& app, const InputJson&) { return ui_heartbeat(app); }},
    {"get_workspace_path", CommandRuns::Main,
     [](App& app, const InputJson&) {
       return from(workspace::get_workspace_path(*app.os().paths, *app.os().clock));
     }},
    {"select_workspace_dialog", CommandRuns::Task,
     [](App& app, const InputJson&) { return from(workspace::select_workspace_dialog(app)); }},
    {"get_sidecar_port", CommandRuns::Main,
     [](App& app, const InputJson&) { return from(sidecar::engine_port(app.state())); }},
    {"engine_launch_secret", CommandRuns::Main,
     [](App& app, const InputJson&) { return Result<Json>(Json(app.engine().launch_secret())); }},
    {"get_os_username", CommandRuns::Main,
     [](App& app, const InputJson&) { return get_os_username(*app.os().info); }},
    {"get_device_id", CommandRuns::Main,
     [](App& app, const InputJson&) { return Result<Json>(Json(get_device_id(*app.os().info))); }},
    // Its argument errors name the first problem in the page's own text.
    {"smart_clipboard_send", CommandRuns::Task, nullptr, "request",
     [](App& app, const InputJson& args, const std::vector<std::string>& order) -> Result<Json> {
       NORVU_ARG(request, arg_raw_in_order("smart_clipboard_send", args, "request", order));
       return assist::smart_clipboard_send(app, *request);
     }},
    {"bridge_check_prerequisites", CommandRuns::BridgeWorker,
     [](App& app, const InputJson&) { return assist::bridge_check_prerequisites(app); }},
    {"smart_clipboard_set_mode", CommandRuns::Main,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(mode, arg_raw("smart_clipboard_set_mode", args, "mode"));
       return assist::smart_clipboard_set_mode(app, *mode);
     }},
    {"smart_clipboard_get_mode", CommandRuns::Main,
     [](App& app, const InputJson&) { return assist::smart_clipboard_get_mode(app); }},
    {"bridge_launch", CommandRuns::BridgeWorker,
     [](App& app, const InputJson&) { return assist::bridge_launch(app); }},
    {"bridge_stop", CommandRuns::BridgeWorker,
     [](App& app, const InputJson&) { return assist::bridge_stop(app); }},
    // A probe of at most 500 ms: never queued behind a launch that waits for the bridge.
    {"bridge_status", CommandRuns::Task,
     [](App& app, const InputJson&) { return bridge_status(app); }},
    {"update_status", CommandRuns::Main,
     [](App& app, const InputJson&) -> Result<Json> {
       return app.updates().update_status(app).to_json();
     }},
    {"update_apply", CommandRuns::Task,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(force, arg_bool("update_apply", args, "force"));
       return app.updates().update_apply(app, *force);
     }},
    {"update_apply_when_idle", CommandRuns::Main,
     [](App& app, const InputJson&) { return app.updates().update_apply_when_idle(app); }},
    {"update_cancel_wait", CommandRuns::Main,
     [](App& app, const InputJson&) -> Result<Json> {
       app.updates().update_cancel_wait(app);
       return Json(nullptr);
     }},
    {"update_snooze", CommandRuns::Main,
     [](App& app, const InputJson&) -> Result<Json> {
       app.updates().update_snooze(app);
       return Json(nullptr);
     }},
    {"update_check_now", CommandRuns::Task,
     [](App& app, const InputJson&) -> Result<Json> {
       return app.updates().update_check_now(app).to_json();
     }},
    {"autostart_get", CommandRuns::Main,
     [](App& app, const InputJson&) { return Result<Json>(Json(autostart_get(app))); }},
    {"autostart_set", CommandRuns::Main,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(on, arg_bool("autostart_set", args, "on"));
       return from(autostart_set(app, *on));
     }},
    {"open_folder", CommandRuns::Main,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(path, arg_string("open_folder", args, "path"));
       return from(open_folder(app, *path));
     }},
    {"save_and_open_html", CommandRuns::Main,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(html, arg_string("save_and_open_html", args, "html"));
       NORVU_ARG(filename, arg_string("save_and_open_html", args, "filename"));
       return from(save_and_open_html(app, *html, *filename));
     }},
    // Its body waits for an outside program; off the main thread so the windows stay alive.
    {"codex_status", CommandRuns::Task,
     [](App& app, const InputJson&) { return assist::codex_status(app); }},
    {"codex_install", CommandRuns::Task,
     [](App& app, const InputJson&) { return assist::codex_install(app); }},
    {"codex_login", CommandRuns::Task,
     [](App& app, const InputJson&) { return assist::codex_login(app); }},
    {"codex_logout", CommandRuns::Main,
     [](App& app, const InputJson&) { return assist::codex_logout(app); }},
    {"check_resources_ready", CommandRuns::Main,
     [](App& app, const InputJson&) {
       return Result<Json>(check_resources_ready(*app.os().paths));
     }},
    // A long list of paths (each one a file-system call) would hold the main thread for seconds.
    {"check_path_types", CommandRuns::Task,
     [](App&, const InputJson& args) -> Result<Json> {
       NORVU_ARG(paths, arg_strings("check_path_types", args, "paths", kMaxPathTypes));
       return Result<Json>(check_path_types(*paths));
     }},
    {"take_deep_links", CommandRuns::Main,
     [](App& app, const InputJson&) { return take_deep_links(app); }},
    {"open_in_main", CommandRuns::Main,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(path, arg_string("open_in_main", args, "path"));
       open_in_main(app, *path);
       return Json(nullptr);
     }},
    // Its icon is decoded here: a picture that takes long to decode must not hold the windows.
    {"create_app_shortcut", CommandRuns::Task,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(id, arg_string("create_app_shortcut", args, "id"));
       NORVU_ARG(title, arg_string("create_app_shortcut", args, "title"));
       NORVU_ARG(icon, arg_string("create_app_shortcut", args, "iconPath"));
       return nrvapp::create_app_shortcut(app, *id, *title, *icon);
     }},
    {"remove_app_shortcut", CommandRuns::Main,
     [](App& app, const InputJson& args) -> Result<Json> {
       NORVU_ARG(id, arg_string("remove_app_shortcut", args, "id"));
       return nrvapp::remove_app_shortcut(app, *id);
     }},
};

#undef NORVU_ARG

const Row* find_row(std::string_view name) {
  for (const auto& row : kTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Runs a row and replies once. A body that throws (a JSON conversion, an allocation) answers
// with the exception's text instead of taking the whole program down.
void execute(const Row& row, App& app, const InputJson& args, const Reply& reply,
             const std::vector<std::string>& order = {}) {
  std::optional<Result<Json>> result;
  try {
    result.emplace(row.run_in_order ? row.run_in_order(app, args, order) : row.run(app, args));
  } catch (const std::exception& e) {
    log::error(log::kLib, "command {} failed: {}", row.name, e.what());
    result.emplace(make_error(fmt::format("command {} failed: {}", row.name, e.what())));
  }
  reply(std::move(*result));
}

// The asynchronous commands get a thread each rather than a pool that a long task (a dialog, a
// clipboard wait) could starve. The long bridge commands run one at a time, in arrival order, away
// from the main thread.
class BridgeWorker {
 public:
  void submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (!started_) {
      spawn_detached([this] { loop(); });
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

BridgeWorker& bridge_worker() {
  // Never destroyed: its detached thread may be waiting on it while the process exits.
  static auto* worker = new BridgeWorker();
  return *worker;
}

}  // namespace

bool invoke_handler(App& app, const std::string& command, const InputJson& args, Reply reply,
                    const ArgKeyOrder& key_order) {
  const Row* row = find_row(command);
  if (!row) return false;
  // Asked now: the page's text is the caller's only for the length of this call.
  std::vector<std::string> order;
  if (!row->ordered_arg.empty() && key_order) order = key_order(row->ordered_arg);
  switch (row->runs) {
    case CommandRuns::Main:
      execute(*row, app, args, reply, order);
      break;
    case CommandRuns::Task:
      spawn_detached([row, &app, args, reply = std::move(reply), order = std::move(order)] {
        execute(*row, app, args, reply, order);
      });
      break;
    case CommandRuns::BridgeWorker:
      bridge_worker().submit(
          [row, &app, args, reply = std::move(reply)] { execute(*row, app, args, reply); });
      break;
  }
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& row : kTable) out.push_back(row.name);
  return out;
}

CommandRuns command_runs(std::string_view command) {
  const Row* row = find_row(command);
  return row ? row->runs : CommandRuns::Main;
}

}  // namespace norvu_lib
