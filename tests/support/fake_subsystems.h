#pragma once
// Recording fakes of what an App is built over besides the platform services: the engine, the
// update manager, the tool packages, the watchdog and the thread starter. Each writes every call
// it gets into a CallLog as one line ("spawn_engine_start /ws"); answers are set by the test.
// Thread-safe: workers of the core call them too.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "desktop/watchdog.h"
#include "engine/supervisor.h"
#include "platform/threads.h"
#include "tool_packages/provision.h"
#include "update/manager.h"

namespace norvu_test {

class CallLog {
 public:
  CallLog() = default;
  // Every call also goes to `sink` as it is recorded, so a test can put the calls in one sequence
  // with others.
  explicit CallLog(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
  void add(std::string call);
  std::vector<std::string> get() const;

 private:
  std::function<void(const std::string&)> sink_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeEngine : public norvu_lib::sidecar::Engine {
 public:
  explicit FakeEngine(CallLog& log) : log_(log) {}
  std::string secret = std::string(64, 'a');
  norvu_lib::sidecar::JobsCount jobs;
  std::optional<std::string> port_error;  // verify_engine_port fails with it

  void spawn_engine_start(norvu_lib::App& app, std::string workspace) override;
  void stop_engine() override;
  norvu_lib::Status verify_engine_port() override;
  std::string launch_secret() override;
  norvu_lib::sidecar::JobsCount running_jobs_count() override;

 private:
  CallLog& log_;
};

// Offers no update: no check, download or install happens.
class FakeUpdates : public norvu_lib::update::Updates {
 public:
  explicit FakeUpdates(CallLog& log) : log_(log) {}

  norvu_lib::update::UpdateStatus update_status(norvu_lib::App& app) override;
  void update_snooze(norvu_lib::App& app) override;
  void update_cancel_wait(norvu_lib::App& app) override;
  norvu_lib::Result<norvu_lib::update::Updater> build_updater(
      norvu_lib::App& app, std::optional<std::chrono::milliseconds> timeout) override;
  void check_and_download_update(norvu_lib::App& app) override;
  void spawn_update_check_loop(norvu_lib::App& app) override;
  void check_updates_on_show(norvu_lib::App& app) override;
  norvu_lib::update::ApplyOutcome apply_update(norvu_lib::App& app) override;
  void startup_update_task(norvu_lib::App& app, std::string workspace) override;
  void hold_checks_for_startup() override;
  norvu_lib::Result<norvu_lib::Json> update_apply(norvu_lib::App& app, bool force) override;
  norvu_lib::Result<norvu_lib::Json> update_apply_when_idle(norvu_lib::App& app) override;
  norvu_lib::update::UpdateStatus update_check_now(norvu_lib::App& app) override;

 private:
  CallLog& log_;
};

class FakePackages : public norvu_lib::resources::Packages {
 public:
  explicit FakePackages(CallLog& log) : log_(log) {}
  void provision_tool_packages(norvu_lib::App& app) override;

 private:
  CallLog& log_;
};

// Records "watchdog" and starts nothing.
class FakeWatchdog : public norvu_lib::Watchdog {
 public:
  explicit FakeWatchdog(CallLog& log) : log_(log) {}
  void start(norvu_lib::App& app) override;

 private:
  CallLog& log_;
};

// Records "thread" and runs the body at once on the calling thread, or keeps it in `held` while
// `hold` is set, for the test to run when it chooses.
class FakeThreads : public norvu_lib::platform::Threads {
 public:
  explicit FakeThreads(CallLog& log) : log_(log) {}
  bool hold = false;
  std::vector<std::function<void()>> held;
  void start_detached(std::function<void()> body) override;

 private:
  CallLog& log_;
};

// Records "show_main_window" and shows nothing.
class FakeDesktopCalls : public norvu_lib::DesktopCalls {
 public:
  explicit FakeDesktopCalls(CallLog& log) : log_(log) {}
  void show_main_window(norvu_lib::App& app) override;

 private:
  CallLog& log_;
};

// One of each over one log.
struct FakeSubsystems {
  CallLog calls;
  FakeEngine engine{calls};
  FakeUpdates updates{calls};
  FakePackages packages{calls};
  FakeWatchdog watchdog{calls};
  FakeThreads threads{calls};
  FakeDesktopCalls desktop{calls};
  FakeSubsystems() = default;
  explicit FakeSubsystems(std::function<void(const std::string&)> sink) : calls(std::move(sink)) {}
  norvu_lib::Subsystems subsystems() {
    return {engine, updates, packages, watchdog, threads, desktop};
  }
};

}  // namespace norvu_test
