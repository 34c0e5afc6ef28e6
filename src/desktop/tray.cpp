// The tray icon, its menu in the user's language, and the quit flow.
#include "desktop/tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include "common/log.h"
#include "common/text.h"
#include "config/context.h"
#include "desktop/main_window.h"
#include "engine/supervisor.h"
#include "platform/os.h"

namespace norvu_lib {

namespace {

// One language's menu texts, keyed by the code that tray_language returns. The views point into
// the string literals of kTrayTexts.
struct TrayTexts {
  std::string_view code;
  std::string_view open;
  std::string_view gallery;
  std::string_view quit;
  std::string_view system;
};

// The first row is the fallback.
constexpr std::array<TrayTexts, 8> kTrayTexts{{
    {"en", "Open norvu", "norvu Gallery", "Quit", "System Manager"},
    {"pt", "Abrir norvu", "Galeria norvu", "Sair", "Gerenciamento do sistema"},
    {"es", "Abrir norvu", "Galería norvu", "Salir", "Gestión del sistema"},
    {"fr", "Ouvrir norvu", "Galerie norvu", "Quitter", "Gestion du système"},
    {"de", "norvu öffnen", "norvu Galerie", "Beenden", "Systemverwaltung"},
    {"zh", "打开 norvu", "norvu 画廊", "退出", "系统管理"},
    {"ja", "norvu を開く", "norvu ギャラリー", "終了", "システム管理"},
    {"ko", "norvu 열기", "norvu 갤러리", "종료", "시스템 관리"},
}};

// An empty list gives an empty string. It matches no row, so the language falls back to "en".
std::string lower_first(const std::vector<std::string>& preferred) {
  return preferred.empty() ? std::string() : ascii_lower(preferred.front());
}

// tray_language returns only a code from the table or "en", so the loop finds its row. The front
// row covers any other case.
const TrayTexts& texts_for(const std::vector<std::string>& preferred) {
  const std::string code = tray_language(preferred);
  for (const auto& row : kTrayTexts) {
    if (row.code == code) return row;
  }
  return kTrayTexts.front();
}

// The flag is never cleared. The engine is stopped before the shell exits, so the exit does not
// leave it running.
void quit_now(App& app, const EngineOps& engine) {
  // Quit ends the process once, even when quit is chosen twice and both questions are confirmed.
  if (app.flags().quitting.exchange(true)) return;
  engine.stop_engine();
  app.shell().exit(0);
}

void quit_flow(App& app, const EngineOps& engine) {
  // Quit happens at once when the engine is unreachable or reports a count of 0. A count above
  // zero, or an answer of any other kind, asks first.
  const sidecar::JobsCount jobs = engine.running_jobs_count();
  const bool none = jobs.kind == sidecar::JobsCount::Kind::Unreachable ||
                    (jobs.kind == sidecar::JobsCount::Kind::Count && jobs.count == 0);
  if (none) {
    quit_now(app, engine);
    return;
  }
  auto question = quit_question(jobs, app.os().info->preferred_ui_languages());
  app.dialogs().confirm(
      question, [&app, engine](bool confirmed) { on_quit_confirmed(app, confirmed, engine); });
}

}  // namespace

// Only the first preferred language is read, cut at its first dash. "de-AT" gives "de",
// "zh-Hans-CN" gives "zh", and "it" gives "en" because no row has that code.
std::string tray_language(const std::vector<std::string>& preferred) {
  std::string lang = lower_first(preferred);
  if (auto dash = lang.find('-'); dash != std::string::npos) lang.resize(dash);
  for (const auto& row : kTrayTexts) {
    if (row.code == lang) return lang;
  }
  return "en";
}

bool quit_question_in_korean(const std::vector<std::string>& preferred) {
  // A prefix test on the lower-cased first language, so both "ko" and "ko-KR" select Korean. Every
  // other language gets English.
  return lower_first(preferred).rfind("ko", 0) == 0;
}

platform::ConfirmDialog quit_question(const sidecar::JobsCount& jobs,
                                      const std::vector<std::string>& preferred) {
  const bool ko = quit_question_in_korean(preferred);
  platform::ConfirmDialog d;
  d.title = ko ? "norvu 종료" : "Quit norvu";
  d.ok_label = ko ? "종료" : "Quit";
  d.cancel_label = ko ? "취소" : "Cancel";
  // The count is printed only for the Count kind. Any other kind gets the message that jobs may be
  // running.
  if (jobs.kind == sidecar::JobsCount::Kind::Count) {
    d.message = ko ? fmt::format(
                         "백그라운드 작업 {}개가 진행 중입니다.\n종료하면 중단되고, 받던 "
                         "파일은 완성되지 않습니다.",
                         jobs.count)
                   : fmt::format(
                         "{} background job(s) are running.\nQuitting stops them; files "
                         "being written will be incomplete.",
                         jobs.count);
  } else {
    // The engine answered without a readable count: jobs may be running, so ask.
    d.message = ko ? "진행 중인 백그라운드 작업 수를 확인하지 못했습니다. 작업이 진행 중일 수 "
                     "있습니다.\n종료하면 중단되고, 받던 파일은 완성되지 않습니다."
                   : "Could not tell how many background jobs are running; some may be.\n"
                     "Quitting stops them; files being written will be incomplete.";
  }
  return d;
}

TrayLabels tray_labels(platform::SystemInfo& info) {
  const auto& t = texts_for(info.preferred_ui_languages());
  // The gallery label is used twice: as the menu entry and as the gallery window's title.
  return {std::string(t.open), std::string(t.gallery), std::string(t.quit), std::string(t.gallery)};
}

std::string system_manager_label(platform::SystemInfo& info) {
  return std::string(texts_for(info.preferred_ui_languages()).system);
}

EngineOps default_engine_ops(App& app) {
  sidecar::Engine* engine = &app.engine();
  // The lambdas hold a pointer to the app's engine, so these ops are usable only while that engine
  // lives.
  return {[engine] { return engine->running_jobs_count(); }, [engine] { engine->stop_engine(); }};
}

Status build_tray(App& app) {
  const auto& icon = app.context().default_icon;
  // With no usable default icon there is nothing to show in the tray, so setup fails.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.empty()) {
    return make_error("the application has no default window icon");
  }
  const auto labels = tray_labels(*app.os().info);
  platform::TraySpec spec;
  spec.icon = icon;
  spec.tooltip = "norvu";
  // The ids here are the ones handle_tray_menu_event branches on. The entry with an empty id
  // matches none of them.
  spec.items = {{"show", labels.open},
                {"gallery", labels.gallery},
                {"system", system_manager_label(*app.os().info)},
                {"", ""},
                {"quit", labels.quit}};
  spec.on_menu = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
  spec.on_icon = [&app](const platform::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  return app.tray().create(std::move(spec));
}

// Unknown ids are ignored.
void handle_tray_menu_event(App& app, const std::string& id, const EngineOps& engine) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "system") {
    open_system_page(app);
  } else if (id == "gallery") {
    open_gallery_window(app);
  } else if (id == "quit") {
    quit_flow(app, engine);
  }
}

void handle_tray_menu_event(App& app, const std::string& id) {
  handle_tray_menu_event(app, id, default_engine_ops(app));
}

void on_tray_icon_event(App& app, const platform::TrayIconEvent& event) {
  // Only the release of a left-button click shows the window. Presses and other buttons do
  // nothing.
  if (event.kind == platform::TrayIconEvent::Kind::Click &&
      event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Released) {
    show_main_window(app);
  }
}

void on_quit_confirmed(App& app, bool confirmed, const EngineOps& engine) {
  // Declining does nothing. A confirmed quit still passes through quit_now's once-only guard.
  if (confirmed) quit_now(app, engine);
}

void on_quit_confirmed(App& app, bool confirmed) {
  on_quit_confirmed(app, confirmed, default_engine_ops(app));
}

}  // namespace norvu_lib
