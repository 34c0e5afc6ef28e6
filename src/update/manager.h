#pragma once
// The update manager: one update state per process under one lock, the background check and
// download, the install (at start, on request, when the engine is idle) and what the pages and the
// user are told on the way.
//
// The lock is held only to read, write and copy fields: never across a wait, a file operation, an
// event or a notice. Every flow that needs the offered update for long work keeps its own copy.
// At most one check-and-download run works at a time (`check_running`), and at most one install
// (`installing`); the start-up routine holds the check guard for its whole run, so a background
// check never empties the update it is installing.
//
// Threads and sleeps go through the dependencies, so tests drive the flows with a fake clock over
// fake engine operations and a fake installer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "config/names.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/installer.h"
#include "platform/net.h"
#include "update/updater.h"

namespace norvu_lib::update {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kChannelVariable = "NORVU_UPDATE_CHANNEL";
inline constexpr std::string_view kChannelFile = "update-channel";
inline constexpr std::string_view kUpdatesFolder = "updates";

// Errors of the install and of the install-when-idle request.
inline constexpr std::string_view kNoUpdateReady = "no update ready";
inline constexpr std::string_view kSignatureError = "signature";
inline constexpr std::string_view kAlreadyInstalling = "an update is being installed already";

enum class UpdatePhase : std::uint8_t {
  Idle = 0,
  Downloading = 1,
  Ready = 2,
  Waiting = 3,
  Applying = 4
};
// "idle", "downloading", "ready", "waiting", "applying".
std::string_view phase_name(UpdatePhase phase);

// What the pages see; built afresh for every request.
struct UpdateStatus {
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<std::string> version;
  std::string current;
  std::optional<std::string> notes;
  bool critical = false;
  bool hidden = false;
  // The six keys in this order; version and notes are null when unset.
  Json to_json() const;
};

struct UpdateState {
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<Update> update;
  std::optional<fs::path> ready_file;
  std::optional<std::string> notes;
  bool critical = false;
  std::optional<std::pair<std::string, SteadyTime>> snoozed;
  std::optional<std::string> last_notified_version;
  std::optional<SteadyTime> last_check;
  // An install runs from its claim to its end (the process ends when it succeeds).
  bool installing = false;
  // An install-when-idle loop runs; it clears this in the same hold in which it decides to end.
  bool idle_loop_running = false;
};

struct Timings {
  milliseconds first_check{60'000};
  milliseconds check_pause{14'400'000};
  seconds on_show_interval{3600};  // whole seconds since the last check began
  seconds snooze{86400};           // whole seconds since the snooze
  seconds start_marker{86400};     // whole seconds since the last install attempt at start
  milliseconds start_check_timeout{8000};
  milliseconds overlay_pause{800};
  milliseconds before_stop{1200};
  milliseconds after_stop{500};
  milliseconds idle_period{3000};
  int idle_answers = 2;
  milliseconds busy_connect{500};
  milliseconds busy_read_gap{3000};
  // The whole busy exchange and its reply: an engine (or whatever holds its port) that trickles
  // cannot hold an install for good.
  milliseconds busy_deadline{10'000};
  std::size_t busy_max_bytes = 1 << 20;
};

struct Deps {
  platform::Clock* clock = nullptr;  // none: the real clock
  Timings timings;
  // The updater service; without an HTTP client no check can run, and no background check starts.
  std::shared_ptr<platform::HttpClient> http;
  std::shared_ptr<platform::InstallerLauncher> installer;
  UpdaterLimits limits;
  // The local application-data folder (the identifier is joined to it); none: unknown.
  std::function<std::optional<fs::path>(App&)> local_app_data;
  std::function<std::optional<std::string>(App&, const std::string& name)> environment;
  // The user's preferred UI languages, most preferred first (BCP-47 tags).
  std::function<std::vector<std::string>(App&)> languages;
  std::function<void(App&)> stop_engine;
  std::function<void(App&, std::string workspace)> spawn_engine_start;
  // Starts a detached thread; failing to create one ends the process.
  std::function<void(std::function<void()>)> spawn_thread;
  // The engine's busy question goes here; none: the App's network service.
  platform::Net* net = nullptr;
  std::uint16_t engine_port = names::kEnginePort;
};
// The program's: real clock, the App's operating-system services (environment, folders,
// languages, net), the engine supervisor, detached threads. No updater service: main adds it.
Deps default_deps();

// --- manifest extras and texts (no state) --------------------------------------------------------

// Only the JSON value true of the product section's "critical".
bool is_critical_update(const Json& raw);
// The product section's notes for a language code: the code, then "en", then "ko"; the first that
// is a text.
std::optional<std::string> notes_for_language(const Json& raw, std::string_view code);
// A language tag lower-cased and cut before the first "-" or "_".
std::string language_code(std::string_view tag);
std::string ready_notice_body(std::string_view code, std::string_view version);
std::string overlay_text(std::string_view code, std::string_view version);
// The overlay script with the text as a JSON string literal.
std::string overlay_script(std::string_view text);
inline constexpr std::string_view kReloadScript = "window.location.reload()";

// --- the engine's busy question (no state) -------------------------------------------------------

// The engine's answer to GET /api/v2/system/busy, or {"busy":false,"items":[]} on any problem.
Json engine_busy(platform::Net& net, std::uint16_t port, const Timings& timings);
// Only an object whose "busy" is the JSON value true.
bool counts_as_busy(const Json& answer);

// What the start-up routine leaves for the start-up thread to do.
enum class StartOutcome {
  StartEngine,      // no install went ahead (or it failed before the engine was stopped)
  EngineRequested,  // the install failed and its recovery has asked for the engine already
  Installing,       // the installer runs; the process is ending
};

// The result of an install that returned: its error, whether its recovery asked for the engine,
// and whether it was turned away because another install runs.
struct ApplyOutcome {
  Status status;
  bool engine_start_requested = false;
  bool another_install = false;
};

// What the rest of the program asks of the update manager (through App::updates()).
class Updates {
 public:
  virtual ~Updates() = default;
  virtual UpdateStatus update_status(App& app) = 0;
  virtual void update_snooze(App& app) = 0;
  virtual void update_cancel_wait(App& app) = 0;
  virtual Result<Updater> build_updater(App& app, std::optional<milliseconds> timeout) = 0;
  virtual void check_and_download_update(App& app) = 0;
  virtual void spawn_update_check_loop(App& app) = 0;
  virtual void check_updates_on_show(App& app) = 0;
  virtual ApplyOutcome apply_update(App& app) = 0;
  virtual void startup_update_task(App& app, std::string workspace) = 0;
  virtual void hold_checks_for_startup() = 0;
  virtual Result<Json> update_apply(App& app, bool force) = 0;
  virtual Result<Json> update_apply_when_idle(App& app) = 0;
  virtual UpdateStatus update_check_now(App& app) = 0;
};

class Manager : public Updates {
 public:
  explicit Manager(Deps deps);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // State and status.
  void set_update_phase(App& app, UpdatePhase phase);
  UpdateStatus update_status(App& app) override;
  void update_snooze(App& app) override;
  void update_cancel_wait(App& app) override;
  std::string ui_language_code(App& app);
  void notify_update_ready(App& app, const std::string& version);

  // Updater, channel and cache.
  Result<Updater> build_updater(App& app, std::optional<milliseconds> timeout) override;
  std::optional<fs::path> app_data_dir(App& app);
  std::optional<fs::path> updates_dir(App& app);
  std::optional<fs::path> cached_update_path(App& app, std::string_view version);
  std::optional<std::string> pending_update_version(App& app);
  // The file carries the update's signature by the configured key, for its version and platform.
  bool verify_cached_update(App& app, const fs::path& file, const Update& update);

  // Background check and download.
  void check_and_download_update(App& app) override;
  void spawn_update_check_loop(App& app) override;
  void update_check_loop(App& app);
  void check_updates_on_show(App& app) override;

  // Install and install at start.
  ApplyOutcome apply_update(App& app) override;
  StartOutcome apply_pending_update_at_start(App& app);
  void startup_update_task(App& app, std::string workspace) override;
  // Called before the main window is first shown on a launch that runs the start-up routine: the
  // routine owns the check guard from then on, so the first on-show check does not run beside it.
  void hold_checks_for_startup() override;

  // Install on request and when idle.
  Json engine_busy(App& app);
  Result<Json> update_apply(App& app, bool force) override;
  Result<Json> update_apply_when_idle(App& app) override;
  void apply_when_idle_loop(App& app);
  UpdateStatus update_check_now(App& app) override;

  // Tests.
  UpdateState snapshot() const;
  void edit_state(const std::function<void(UpdateState&)>& edit);
  bool check_running() const { return check_running_.load(); }
  const Deps& deps() const { return deps_; }

 private:
  void emit_status(App& app);
  void run_check(App& app);
  ApplyOutcome install(App& app, const Update& update, const fs::path& file);
  void claim_check_guard_for_startup();
  void release_check_guard() { check_running_.store(false); }
  platform::Clock& clock() { return *clock_; }

  Deps deps_;
  platform::Clock* clock_;
  mutable std::mutex mu_;
  UpdateState state_;
  std::atomic<bool> check_running_{false};
  std::atomic<bool> startup_holds_guard_{false};
};

}  // namespace norvu_lib::update
