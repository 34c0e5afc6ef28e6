// The process's update manager and the entry points that the shell and the command table call.
#include "update/update.h"

#include "update/manager.h"

namespace norvu_lib::update {

Manager& manager() {
  // Never destroyed: its threads run until the process ends.
  static Manager* m = new Manager(default_deps());
  return *m;
}

void hold_update_checks_for_startup(App&) {
  manager().hold_checks_for_startup();
}
void startup_update_task(App& app, std::string workspace) {
  manager().startup_update_task(app, std::move(workspace));
}
void spawn_update_check_loop(App& app) {
  manager().spawn_update_check_loop(app);
}
void check_updates_on_show(App& app) {
  manager().check_updates_on_show(app);
}

Result<Json> update_status(App& app) {
  return manager().update_status(app).to_json();
}
Result<Json> update_apply(App& app, bool force) {
  return manager().update_apply(app, force);
}
Result<Json> update_apply_when_idle(App& app) {
  return manager().update_apply_when_idle(app);
}
Result<Json> update_cancel_wait(App& app) {
  manager().update_cancel_wait(app);
  return Json(nullptr);
}
Result<Json> update_snooze(App& app) {
  manager().update_snooze(app);
  return Json(nullptr);
}
Result<Json> update_check_now(App& app) {
  return manager().update_check_now(app).to_json();
}

}  // namespace norvu_lib::update
