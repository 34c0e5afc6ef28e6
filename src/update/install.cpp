// The install of the ready update (on request, when idle, and at start) and the start-up routine.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "config/context.h"
#include "config/names.h"
#include "update/manager.h"

namespace norvu_lib::update {

namespace {

using names::kMainWindow;

// The install's claim, given back when the install returns (a successful one ends the process).
class InstallClaim {
 public:
  InstallClaim(std::mutex& mu, UpdateState& state) : mu_(mu), state_(state) {}
  ~InstallClaim() {
    std::lock_guard lock(mu_);
    state_.installing = false;
  }
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;

 private:
  std::mutex& mu_;
  UpdateState& state_;
};

// Whether the cached file can be read at all. The package is never read whole into memory: the
// signature check streams it, and the installer checks its own private copy again, so the bytes
// that run are bytes that passed the check.
Status readable(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return make_error(fmt::format("cannot read {}: {}", file.string(), errno_text(errno)));
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return make_error(fmt::format("cannot read {}: {}", file.string(), errno_text(err)));
  if (!S_ISREG(st.st_mode))
    return make_error(fmt::format("cannot read {}: not a regular file", file.string()));
  return {};
}

void remove_folder(const std::optional<fs::path>& dir) {
  if (!dir) return;
  std::error_code ignored;
  fs::remove_all(*dir, ignored);
}

std::optional<SystemTime> modified_at(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch));
}

void write_marker(const fs::path& file, std::string_view content, SystemTime now) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)write_all(fd, content);
  // The time of this attempt is the file's modification time, also when its content is unchanged.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const struct timespec at {
    static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)
  };
  const struct timespec times[2] = {at, at};
  ::futimens(fd, times);
  ::close(fd);
}

}  // namespace

ApplyOutcome Manager::apply_update(App& app) {
  std::optional<Update> update;
  std::optional<fs::path> file;
  {
    std::lock_guard lock(mu_);
    update = state_.update;
    file = state_.ready_file;
    if (!update || !file) return {make_error(std::string(kNoUpdateReady))};
    // One install at a time: a second would stop the engine under the first and race its
    // installer.
    if (state_.installing) return {make_error(std::string(kAlreadyInstalling)), false, true};
    state_.installing = true;
  }
  InstallClaim claim(mu_, state_);

  if (auto ok = readable(*file); !ok) return {ok};
  if (!verify_cached_update(app, *file, *update)) {
    log::error(log::kUpdate, "[UPDATE] signature check failed for the cached file — removed");
    remove_folder(updates_dir(app));
    {
      std::lock_guard lock(mu_);
      state_.update.reset();
    }
    set_update_phase(app, UpdatePhase::Idle);
    return {make_error(std::string(kSignatureError))};
  }
  return install(app, *update, *file);
}

ApplyOutcome Manager::install(App& app, const Update& update, const fs::path& file) {
  set_update_phase(app, UpdatePhase::Applying);
  (void)app.shell().emit_all(names::kUpdateApplying, Json(update.version));
  clock().sleep(deps_.timings.before_stop);
  deps_.stop_engine(app);
  clock().sleep(deps_.timings.after_stop);
  log::info(log::kUpdate, "[UPDATE] installing v{}", update.version);

  // Returns only when the installer could not be started; the installer runs from a private copy
  // that is checked again, so the bytes that run are bytes that passed the check.
  const Error failed = update.install(file);

  log::error(log::kUpdate, "[UPDATE] install failed, restarting the engine: {}", failed.message);
  ApplyOutcome outcome{make_error(failed.message)};
  if (auto workspace = app.state().workspace_path.get()) {
    deps_.spawn_engine_start(app, *workspace);
    outcome.engine_start_requested = true;
  }
  set_update_phase(app, UpdatePhase::Ready);
  return outcome;
}

StartOutcome Manager::apply_pending_update_at_start(App& app) {
  const auto pending = pending_update_version(app);
  if (!pending) return StartOutcome::StartEngine;
  if (*pending == app.context().package.version) {
    // The update went in: its cache and marker are done with.
    remove_folder(updates_dir(app));
    return StartOutcome::StartEngine;
  }

  const auto dir = updates_dir(app);
  std::optional<fs::path> marker;
  if (dir) marker = *dir / ("attempt-" + *pending);
  bool tried_recently = false;
  if (marker) {
    if (const auto at = modified_at(*marker)) {
      const SystemTime now = clock().system_now();
      // A time in the future counts as no attempt: a clock set back must not block installs.
      tried_recently =
          *at <= now && std::chrono::duration_cast<seconds>(now - *at) < deps_.timings.start_marker;
    }
  }

  auto updater = build_updater(app, deps_.timings.start_check_timeout);
  if (!updater) return StartOutcome::StartEngine;
  auto checked = updater->check();
  if (!checked || !checked->has_value()) {
    if (!pending->empty()) {
      log::info(log::kUpdate, "[UPDATE] cached v{} not offered now — starting normally", *pending);
    }
    return StartOutcome::StartEngine;
  }
  const Update offered = std::move(**checked);
  if (offered.version != *pending) {
    remove_folder(dir);
    return StartOutcome::StartEngine;
  }
  const auto cached = cached_update_path(app, *pending);
  if (!cached) return StartOutcome::StartEngine;

  {
    const std::string code = ui_language_code(app);
    std::lock_guard lock(mu_);
    state_.notes = notes_for_language(offered.raw, code);
    state_.critical = is_critical_update(offered.raw);
    state_.update = offered;
    state_.ready_file = *cached;
  }
  if (tried_recently) {
    log::info(log::kUpdate, "[UPDATE] v{} was tried at start recently — leaving it ready instead",
              *pending);
    set_update_phase(app, UpdatePhase::Ready);
    return StartOutcome::StartEngine;
  }

  if (marker) write_marker(*marker, *pending, clock().system_now());
  auto& shell = app.shell();
  if (shell.window_exists(kMainWindow)) {
    (void)shell.eval(kMainWindow, overlay_script(overlay_text(ui_language_code(app), *pending)));
  }
  clock().sleep(deps_.timings.overlay_pause);

  const ApplyOutcome applied = apply_update(app);
  if (applied.status) return StartOutcome::Installing;
  if (shell.window_exists(kMainWindow)) (void)shell.eval(kMainWindow, std::string(kReloadScript));
  // After a failed install the engine was stopped and its recovery has asked for it again; one
  // more start here would race that one for the port.
  if (applied.engine_start_requested || applied.another_install) {
    return StartOutcome::EngineRequested;
  }
  return StartOutcome::StartEngine;
}

void Manager::hold_checks_for_startup() {
  if (!check_running_.exchange(true)) startup_holds_guard_.store(true);
}

void Manager::claim_check_guard_for_startup() {
  if (startup_holds_guard_.exchange(false)) return;
  // Not reserved before the first show: wait for the run that holds the guard.
  while (check_running_.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Manager::startup_update_task(App& app, std::string workspace) {
  claim_check_guard_for_startup();
  StartOutcome outcome;
  {
    struct Release {
      Manager& m;
      ~Release() { m.release_check_guard(); }
    } release{*this};
    outcome = apply_pending_update_at_start(app);
  }
  if (outcome == StartOutcome::StartEngine) deps_.spawn_engine_start(app, std::move(workspace));
  if (outcome == StartOutcome::Installing) return;
  // The first show's check found the guard held by this routine and ended without a run: with
  // the window shown and no check begun, it runs now instead of a minute later with the periodic
  // one.
  auto& shell = app.shell();
  if (!shell.window_exists(kMainWindow)) return;
  if (auto visible = shell.is_visible(kMainWindow); visible.ok() && *visible) {
    check_updates_on_show(app);
  }
}

}  // namespace norvu_lib::update
