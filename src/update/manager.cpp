// The update state, the status the pages see, the snooze and the cancel of an install-when-idle
// request; the manifest's product section, the language code and the ready notice.
#include "update/manager.h"

#include <fmt/format.h>

#include <thread>

#include "common/fatal.h"
#include "common/text.h"
#include "config/context.h"
#include "config/names.h"
#include "engine/sidecar.h"
#include "engine/supervisor.h"

namespace norvu_lib::update {

namespace {

std::string with_version(std::string_view before, std::string_view version,
                         std::string_view after) {
  std::string out(before);
  out += version;
  out += after;
  return out;
}

}  // namespace

std::string_view phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle:
      return "idle";
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Ready:
      return "ready";
    case UpdatePhase::Waiting:
      return "waiting";
    case UpdatePhase::Applying:
      return "applying";
  }
  return "idle";
}

Json UpdateStatus::to_json() const {
  Json out = Json::object();
  out["phase"] = std::string(phase_name(phase));
  out["version"] = version ? Json(*version) : Json(nullptr);
  out["current"] = current;
  out["notes"] = notes ? Json(*notes) : Json(nullptr);
  out["critical"] = critical;
  out["hidden"] = hidden;
  return out;
}

Deps default_deps() {
  Deps d;
  d.local_app_data = [](App& app) { return app.os().paths->local_app_data_dir(); };
  d.environment = [](App& app, const std::string& name) { return app.os().env->get(name); };
  d.languages = [](App& app) { return app.os().info->preferred_ui_languages(); };
  d.stop_engine = [](App& app) { app.engine().stop_engine(); };
  d.spawn_engine_start = [](App& app, std::string workspace) {
    app.engine().spawn_engine_start(app, std::move(workspace));
  };
  d.spawn_thread = spawn_detached;
  d.engine_port = sidecar::kEnginePort;
  return d;
}

// --- manifest extras and texts ------------------------------------------------------------------

namespace {

const Json* product_member(const Json& raw, const char* key) {
  if (!raw.is_object()) return nullptr;
  const auto section = raw.find(std::string(config::kProductName));
  if (section == raw.end() || !section->is_object()) return nullptr;
  const auto member = section->find(key);
  return member == section->end() ? nullptr : &*member;
}

}  // namespace

bool is_critical_update(const Json& raw) {
  const Json* critical = product_member(raw, "critical");
  return critical != nullptr && critical->is_boolean() && critical->get<bool>();
}

std::optional<std::string> notes_for_language(const Json& raw, std::string_view code) {
  const Json* notes = product_member(raw, "notes");
  if (notes == nullptr || !notes->is_object()) return std::nullopt;
  for (std::string_view key : {code, std::string_view("en"), std::string_view("ko")}) {
    const auto it = notes->find(std::string(key));
    if (it != notes->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::string language_code(std::string_view tag) {
  return ascii_lower(tag.substr(0, tag.find_first_of("-_")));
}

std::string ready_notice_body(std::string_view code, std::string_view version) {
  if (code == "ko") {
    return with_version("새 버전 ", version, " 이 준비됐습니다. 다음에 norvu 를 켤 때 적용됩니다.");
  }
  if (code == "ja") {
    return with_version("新しいバージョン ", version,
                        " の準備ができました。次に norvu を起動したときに適用されます。");
  }
  return with_version("norvu ", version,
                      " is ready. It will be applied the next time you start norvu.");
}

std::string overlay_text(std::string_view code, std::string_view version) {
  if (code == "ko") return with_version("norvu 를 새 버전 ", version, " 으로 바꾸는 중…");
  if (code == "ja") return with_version("norvu を新しいバージョン ", version, " に更新しています…");
  return with_version("Updating norvu to ", version, "…");
}

std::string overlay_script(std::string_view text) {
  // The text goes in as a JSON string literal: the version comes from the unsigned manifest or a
  // file name, and no quote or line break in it may end the literal.
  const std::string literal =
      Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return with_version(
      "(function(){var d=document.createElement('div');d.style.cssText='position:fixed;inset:0;"
      "z-index:99999;display:flex;align-items:center;justify-content:center;background:linear-"
      "gradient(135deg,#4f46e5,#7c3aed,#db2777);color:#fff;font:600 20px system-ui,sans-serif';"
      "d.textContent=",
      literal, ";document.body.appendChild(d);})()");
}

// --- the manager --------------------------------------------------------------------------------

Manager::Manager(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &platform::real_clock()) {}

UpdateState Manager::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Manager::edit_state(const std::function<void(UpdateState&)>& edit) {
  std::lock_guard lock(mu_);
  edit(state_);
}

void Manager::emit_status(App& app) {
  // A page that cannot be told misses this change only; it asks update_status when it needs to.
  (void)app.shell().emit_all(names::kUpdateState, update_status(app).to_json());
}

void Manager::set_update_phase(App& app, UpdatePhase phase) {
  {
    std::lock_guard lock(mu_);
    state_.phase = phase;
  }
  emit_status(app);
}

UpdateStatus Manager::update_status(App& app) {
  UpdateStatus s;
  s.current = app.context().package.version;
  std::lock_guard lock(mu_);
  s.phase = state_.phase;
  if (state_.update) s.version = state_.update->version;
  s.notes = state_.notes;
  s.critical = state_.critical;
  if (!state_.critical && state_.snoozed && s.version && state_.snoozed->first == *s.version) {
    const auto since = std::chrono::duration_cast<seconds>(clock().now() - state_.snoozed->second);
    s.hidden = since < deps_.timings.snooze;
  }
  return s;
}

void Manager::update_snooze(App& app) {
  {
    std::lock_guard lock(mu_);
    if (state_.critical) return;
    if (state_.update) state_.snoozed.emplace(state_.update->version, clock().now());
  }
  emit_status(app);
}

void Manager::update_cancel_wait(App& app) {
  {
    // Test and store in one hold: an install that began in between keeps its phase.
    std::lock_guard lock(mu_);
    if (state_.phase != UpdatePhase::Waiting) return;
    state_.phase = UpdatePhase::Ready;
  }
  emit_status(app);
}

std::string Manager::ui_language_code(App& app) {
  const auto languages = deps_.languages ? deps_.languages(app) : std::vector<std::string>();
  return languages.empty() ? std::string() : language_code(languages.front());
}

void Manager::notify_update_ready(App& app, const std::string& version) {
  bool visible = false;
  auto& shell = app.shell();
  if (shell.window_exists(names::kMainWindow)) {
    auto answer = shell.is_visible(names::kMainWindow);
    visible = answer.ok() && *answer;
  }
  {
    std::lock_guard lock(mu_);
    // A visible window's pages hear of it through update-state; nothing is remembered, so the
    // notice still comes once the window is hidden.
    if (visible) return;
    if (state_.last_notified_version == version) return;
    state_.last_notified_version = version;
  }
  const std::string body = ready_notice_body(ui_language_code(app), version);
  // A missing notification service costs the user this notice only.
  (void)app.notifications().notify(std::string(config::kProductName), body);
}

}  // namespace norvu_lib::update
