/*
 * Implements the recording fakes: each overridden method appends one line naming the call to the
 * shared CallLog, adding the workspace or the force flag where the call carries one, and then
 * returns a fixed or test-set answer. CallLog keeps its lines under a mutex and also passes each
 * one to an optional sink. The update fakes never offer an update: build_updater and the apply
 * calls answer errors, and the status calls answer default values. FakeThreads either runs a body
 * at once or parks it in `held` while `hold` is set.
 */
#include "support/fake_subsystems.h"

namespace norvu_test {

namespace nl = norvu_lib;

void CallLog::add(std::string call) {
  // The sink is copied under the lock and called only after the lock is released. A sink that logs
  // to this same log, or takes its own locks, therefore cannot deadlock on mu_.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    sink = sink_;
  }
  if (sink) sink(call);
}

std::vector<std::string> CallLog::get() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so a test can read it while worker threads keep adding lines.
  return calls_;
}

void FakeEngine::spawn_engine_start(nl::App&, std::string workspace) {
  log_.add("spawn_engine_start " + workspace);
}
void FakeEngine::stop_engine() {
  log_.add("stop_engine");
}
nl::Status FakeEngine::verify_engine_port() {
  log_.add("verify_engine_port");
  // With port_error set, the check fails with that text; left unset, it answers a default Status.
  if (port_error) return nl::make_error(*port_error);
  return {};
}
std::string FakeEngine::launch_secret() {
  log_.add("launch_secret");
  return secret;
}
nl::sidecar::JobsCount FakeEngine::running_jobs_count() {
  log_.add("running_jobs_count");
  return jobs;
}

nl::update::UpdateStatus FakeUpdates::update_status(nl::App&) {
  log_.add("update_status");
  return {};
}
void FakeUpdates::update_snooze(nl::App&) {
  log_.add("update_snooze");
}
void FakeUpdates::update_cancel_wait(nl::App&) {
  log_.add("update_cancel_wait");
}
nl::Result<nl::update::Updater> FakeUpdates::build_updater(
    nl::App&, std::optional<std::chrono::milliseconds>) {
  log_.add("build_updater");
  return nl::make_error("no updater service");
}
void FakeUpdates::check_and_download_update(nl::App&) {
  log_.add("check_and_download_update");
}
void FakeUpdates::spawn_update_check_loop(nl::App&) {
  log_.add("spawn_update_check_loop");
}
void FakeUpdates::check_updates_on_show(nl::App&) {
  log_.add("check_updates_on_show");
}
nl::update::ApplyOutcome FakeUpdates::apply_update(nl::App&) {
  log_.add("apply_update");
  // apply_update wraps the same kNoUpdateReady error in an ApplyOutcome, as the two apply calls
  // below do.
  return {nl::make_error(std::string(nl::update::kNoUpdateReady))};
}
void FakeUpdates::startup_update_task(nl::App&, std::string workspace) {
  log_.add("startup_update_task " + workspace);
}
void FakeUpdates::hold_checks_for_startup() {
  log_.add("hold_checks_for_startup");
}
nl::Result<nl::Json> FakeUpdates::update_apply(nl::App&, bool force) {
  // The log line records the force flag, so a test can tell a forced apply from a plain one.
  log_.add(force ? "update_apply force" : "update_apply");
  return nl::make_error(std::string(nl::update::kNoUpdateReady));
}
nl::Result<nl::Json> FakeUpdates::update_apply_when_idle(nl::App&) {
  log_.add("update_apply_when_idle");
  return nl::make_error(std::string(nl::update::kNoUpdateReady));
}
nl::update::UpdateStatus FakeUpdates::update_check_now(nl::App&) {
  log_.add("update_check_now");
  return {};
}

void FakePackages::provision_tool_packages(nl::App&) {
  log_.add("provision_tool_packages");
}

void FakeWatchdog::start(nl::App&) {
  log_.add("watchdog");
}

void FakeDesktopCalls::show_main_window(nl::App&) {
  log_.add("show_main_window");
}

void FakeThreads::start_detached(std::function<void()> body) {
  // "thread" is logged before the hold check, so the log shows every start, even one whose body is
  // parked.
  log_.add("thread");
  // A parked body does not run until the test calls it from `held`.
  if (hold) {
    held.push_back(std::move(body));
    return;
  }
  body();
}

}  // namespace norvu_test
