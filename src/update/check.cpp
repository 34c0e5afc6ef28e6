// The background check and download: one run asks the endpoint, takes the offered update in,
// reuses a cached copy that still verifies or downloads the package into the cache, and tells the
// pages and the user. Runs come from the periodic loop, the on-show check and update_check_now;
// check_running lets one of them work at a time.
#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "common/log.h"
#include "config/context.h"
#include "update/manager.h"

namespace norvu_lib::update {

namespace {

// Stores false in the flag when the run ends, however it ends.
class GuardRelease {
 public:
  explicit GuardRelease(std::atomic<bool>& flag) : flag_(flag) {}
  ~GuardRelease() { flag_.store(false); }
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;

 private:
  std::atomic<bool>& flag_;
};

bool stops_a_run(UpdatePhase phase) {
  return phase == UpdatePhase::Downloading || phase == UpdatePhase::Waiting ||
         phase == UpdatePhase::Applying;
}

// Everything in the folder but `keep`: older versions, partial files and start-up markers. Errors
// are ignored; what stays is never read as the new version.
void clear_folder_except(const fs::path& dir, const fs::path& keep) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != keep) entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    std::error_code ignored;
    fs::remove_all(entry, ignored);
  }
}

}  // namespace

void Manager::check_and_download_update(App& app) {
  if (check_running_.exchange(true)) return;
  GuardRelease release(check_running_);
  run_check(app);
}

void Manager::run_check(App& app) {
  UpdatePhase phase;
  {
    std::lock_guard lock(mu_);
    state_.last_check = clock().now();
    phase = state_.phase;
  }
  if (stops_a_run(phase)) return;

  auto updater = build_updater(app, std::nullopt);
  if (!updater) {
    log::warn(log::kUpdate, "[UPDATE] updater: {}", updater.error());
    return;
  }
  auto checked = updater->check();
  if (!checked) {
    log::warn(log::kUpdate, "[UPDATE] check failed: {}", checked.error());
    return;
  }
  if (!checked->has_value()) return;
  // The run's own copy: the state's may change under it.
  const Update offered = std::move(**checked);
  const std::string& version = offered.version;

  {
    std::lock_guard lock(mu_);
    if (state_.phase == UpdatePhase::Ready && state_.update && state_.update->version == version) {
      return;
    }
  }
  log::info(log::kUpdate, "[UPDATE] v{} available — downloading in the background", version);
  {
    const std::string code = ui_language_code(app);
    std::lock_guard lock(mu_);
    state_.notes = notes_for_language(offered.raw, code);
    state_.critical = is_critical_update(offered.raw);
    state_.update = offered;
    state_.ready_file.reset();
  }

  const auto cached = cached_update_path(app, version);
  if (cached) {
    std::error_code ec;
    (void)fs::status(*cached, ec);
    if (!ec && verify_cached_update(app, *cached, offered)) {
      log::info(log::kUpdate, "[UPDATE] v{} already downloaded: {}", version, cached->string());
      {
        std::lock_guard lock(mu_);
        state_.ready_file = *cached;
      }
      set_update_phase(app, UpdatePhase::Ready);
      notify_update_ready(app, version);
      return;
    }
  }

  set_update_phase(app, UpdatePhase::Downloading);

  auto forget = [&] {
    {
      std::lock_guard lock(mu_);
      state_.update.reset();
    }
    set_update_phase(app, UpdatePhase::Idle);
  };
  auto save_failed = [&] {
    log::warn(log::kUpdate, "[UPDATE] could not save the downloaded update");
    forget();
  };

  // The package streams into its partial file in the cache, never whole into memory; only a
  // package whose signature holds is renamed to the cached name.
  if (!cached) return save_failed();
  const fs::path partial = fs::path(*cached).replace_extension("part");
  {
    std::error_code ec;
    fs::create_directories(cached->parent_path(), ec);
    if (ec) return save_failed();
  }
  auto downloaded = offered.download(partial);
  if (!downloaded) {
    log::warn(log::kUpdate, "[UPDATE] download failed (will retry on the next check): {}",
              downloaded.error());
    return forget();
  }
  clear_folder_except(cached->parent_path(), partial);
  {
    std::error_code ec;
    fs::rename(partial, *cached, ec);
    if (ec) return save_failed();
  }

  log::info(log::kUpdate, "[UPDATE] v{} ready: {}", version, cached->string());
  {
    std::lock_guard lock(mu_);
    state_.ready_file = *cached;
  }
  set_update_phase(app, UpdatePhase::Ready);
  notify_update_ready(app, version);
}

void Manager::spawn_update_check_loop(App& app) {
  // Without an updater service a run could only log that it has none.
  if (!deps_.http) return;
  deps_.spawn_thread([this, &app] { update_check_loop(app); });
}

void Manager::update_check_loop(App& app) {
  clock().sleep(deps_.timings.first_check);
  for (;;) {
    check_and_download_update(app);
    clock().sleep(deps_.timings.check_pause);
  }
}

void Manager::check_updates_on_show(App& app) {
  if (!deps_.http) return;
  bool due;
  {
    std::lock_guard lock(mu_);
    due = !state_.last_check ||
          std::chrono::duration_cast<seconds>(clock().now() - *state_.last_check) >=
              deps_.timings.on_show_interval;
  }
  if (due) deps_.spawn_thread([this, &app] { check_and_download_update(app); });
}

}  // namespace norvu_lib::update
