#pragma once
// The update manager's entry points as the shell uses them: the start-up and window seams and the
// bodies of the update commands. They act on the process's manager (update/manager.h).

#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"

namespace norvu_lib::update {

// Before the main window is first shown on a launch that runs the start-up step: the step owns
// the check guard until it ends.
void hold_update_checks_for_startup(App& app);
// Start-up step on its own thread: install a cached update, or start the engine normally.
void startup_update_task(App& app, std::string workspace);
void spawn_update_check_loop(App& app);
// Starts a background check when none began in the last hour; never blocks.
void check_updates_on_show(App& app);

Result<Json> update_status(App& app);
Result<Json> update_apply(App& app, bool force);  // task
Result<Json> update_apply_when_idle(App& app);
Result<Json> update_cancel_wait(App& app);
Result<Json> update_snooze(App& app);
Result<Json> update_check_now(App& app);  // task

}  // namespace norvu_lib::update
