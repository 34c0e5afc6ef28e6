#pragma once
// The tray icon and its menu in the user's language, and the quit flow behind it.

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/result.h"
#include "engine/sidecar.h"
#include "platform/services.h"

namespace norvu_lib {

// A setup step; an error ends start-up.
Status build_tray(App& app);

struct TrayLabels {
  std::string open;
  std::string gallery;
  std::string quit;
  std::string gallery_title;
};
// Chosen anew at each call from the preferred UI languages.
TrayLabels tray_labels(platform::SystemInfo& info);
std::string system_manager_label(platform::SystemInfo& info);
// The language rules read the first preferred UI language.
std::string tray_language(const std::vector<std::string>& preferred);
bool quit_question_in_korean(const std::vector<std::string>& preferred);
// The confirmation dialog for this jobs answer (a count, or an answer without a valid count).
platform::ConfirmDialog quit_question(const sidecar::JobsCount& jobs,
                                      const std::vector<std::string>& preferred);

// The engine calls of the quit flow; the real ones go to the app's engine supervisor.
struct EngineOps {
  std::function<sidecar::JobsCount()> running_jobs_count;
  std::function<void()> stop_engine;
};
EngineOps default_engine_ops(App& app);

// Main thread.
void handle_tray_menu_event(App& app, const std::string& id);
void handle_tray_menu_event(App& app, const std::string& id, const EngineOps& engine);
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);
// A thread of the dialog service.
void on_quit_confirmed(App& app, bool confirmed);
void on_quit_confirmed(App& app, bool confirmed, const EngineOps& engine);

}  // namespace norvu_lib
