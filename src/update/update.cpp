// No update manager runs: the engine starts as it does when no update is ready, nothing is
// checked, and the update commands answer that they are unavailable.
#include "update/update.h"

#include "lib/dispatcher.h"
#include "sidecar/sidecar.h"

namespace norvu_lib::update {

void startup_update_task(App& app, std::string workspace) {
  sidecar::spawn_engine_start(app, std::move(workspace));
}
void spawn_update_check_loop(App&) {}
void check_updates_on_show(App&) {}

Result<Json> update_status(App&) {
  return make_error(unavailable_error("update_status"));
}
Result<Json> update_apply(App&, bool) {
  return make_error(unavailable_error("update_apply"));
}
Result<Json> update_apply_when_idle(App&) {
  return make_error(unavailable_error("update_apply_when_idle"));
}
Result<Json> update_cancel_wait(App&) {
  return make_error(unavailable_error("update_cancel_wait"));
}
Result<Json> update_snooze(App&) {
  return make_error(unavailable_error("update_snooze"));
}
Result<Json> update_check_now(App&) {
  return make_error(unavailable_error("update_check_now"));
}

}  // namespace norvu_lib::update
