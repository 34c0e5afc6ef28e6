// Engine start, port clean-up, readiness, monitor, restart and stop.
#include "engine/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/fatal.h"
#include "common/log.h"
#include "config/context.h"
#include "config/names.h"
#include "platform/os.h"

namespace norvu_lib::sidecar {

namespace {

using names::kMainWindow;

long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

std::string engine_address(uint16_t port) {
  return fmt::format("http://localhost:{}", port);
}

constexpr const char* kGivenUp = "Engine start given up: the engine was stopped";

using Event = machine::Event;
using Action = machine::Action;

bool has(const machine::Step& step, Action::Kind kind) {
  return std::any_of(step.actions.begin(), step.actions.end(),
                     [kind](const Action& a) { return a.kind == kind; });
}

}  // namespace

Supervisor::Supervisor(const platform::OsServices& os, SupervisorConfig config)
    : config_(std::move(config)),
      clock_(*platform::checked(os).clock),
      net_(*os.net),
      proc_(*os.proc),
      spawn_(*os.spawn),
      paths_(*os.paths),
      env_(*os.env),
      secret_([random = os.random](uint8_t* data, std::size_t size) {
        return random->fill(data, size);
      }),
      routes_(config_.routes ? config_.routes : &no_elevation_) {}

Supervisor::~Supervisor() {
  deliver({Event::Kind::Quit});
  {
    std::lock_guard lock(loggers_mu_);
    quit_ = true;
  }
  loggers_cv_.notify_all();
  wait_start_idle(milliseconds(120000));
  if (monitor_thread_.joinable()) monitor_thread_.join();
  std::vector<ReadyLogger> loggers;
  {
    std::lock_guard lock(loggers_mu_);
    loggers.swap(loggers_);
  }
  for (auto& l : loggers) l.thread.join();
}

EngineState Supervisor::state() const {
  std::lock_guard lock(start_mu_);
  return machine_.phase;
}

bool Supervisor::engine_launched() const {
  std::lock_guard lock(start_mu_);
  return machine_.engine_launched;
}

bool Supervisor::helper_downloading_resources() const {
  std::lock_guard lock(start_mu_);
  return machine_.helper_downloading;
}

bool Supervisor::wait_start_idle(milliseconds limit) {
  std::unique_lock lock(start_mu_);
  return start_cv_.wait_for(lock, limit, [&] { return machine_.start == machine::StartRun::None; });
}

std::optional<uint32_t> Supervisor::engine_pid() {
  std::lock_guard lock(child_mu_);
  if (!engine_child_) return std::nullopt;
  return engine_child_->pid();
}

// ---------------------------------------------------------------------------------------------
// Start

void Supervisor::spawn_engine_start(App& app, std::string workspace) {
  request_start(app, std::move(workspace), false);
}

machine::Step Supervisor::deliver(Event event) {
  std::lock_guard lock(start_mu_);
  auto step = machine::step(std::move(machine_), event);
  machine_ = step.state;
  start_cv_.notify_all();
  return step;
}

bool Supervisor::request_start(App& app, std::string workspace, bool restart) {
  auto step = deliver({restart ? Event::Kind::RestartRequested : Event::Kind::StartRequested,
                       std::move(workspace)});
  for (auto& action : step.actions) {
    switch (action.kind) {
      case Action::Kind::DropRestart:
        return false;
      case Action::Kind::ReportFollows:
        log::info(log::kSidecar, "[SIDECAR] engine start requested while a stopped start ends");
        break;
      case Action::Kind::ReportJoined:
        log::info(log::kSidecar, "[SIDECAR] engine start already under way — request joined it");
        break;
      case Action::Kind::RunStart:
        spawn_detached([this, &app, workspace = std::move(action.workspace)]() mutable {
          run_starts(app, std::move(workspace));
        });
        break;
      default:
        break;
    }
  }
  return true;
}

void Supervisor::run_starts(App& app, std::string workspace) {
  for (;;) {
    engine_start_thread(app, workspace);
    auto step = deliver({Event::Kind::StartEnded});
    auto next = std::find_if(step.actions.begin(), step.actions.end(),
                             [](const Action& a) { return a.kind == Action::Kind::RunStart; });
    if (next == step.actions.end()) return;
    workspace = std::move(next->workspace);
  }
}

bool Supervisor::start_given_up() const {
  std::lock_guard lock(start_mu_);
  return machine::given_up(machine_.start);
}

bool Supervisor::begin_launch() {
  return has(deliver({Event::Kind::LaunchBegins}), Action::Kind::Launch);
}

void Supervisor::end_launch(bool launched, bool downloading) {
  Event ended{Event::Kind::LaunchEnded};
  ended.launched = launched;
  ended.downloading = downloading;
  deliver(std::move(ended));
}

void Supervisor::fail_start(App& app, const std::string& error) {
  (void)app.shell().emit_all(names::kSidecarFailed, Json(error));
  log::error(log::kLib, "Sidecar failed: {}", error);
  show_failure(app, error);
}

void Supervisor::show_failure(App& app, const std::string& error) {
  // The splash page has no word for it: the user learns why from a message of its own, which
  // waits for nobody (the tray's quit stays usable). One at a time: a failure while the last
  // message is still open adds none.
  if (app.flags().quitting || failure_shown_->exchange(true)) return;
  platform::MessageDialog message;
  message.title = std::string(config::kProductName);
  message.message = error;
  message.kind = platform::MessageDialog::Kind::Error;
  app.dialogs().message(message, [shown = failure_shown_] { shown->store(false); });
}

void Supervisor::engine_start_thread(App& app, const std::string& workspace) {
  auto given_up = [this] {
    if (!start_given_up()) return false;
    log::info(log::kLib, "Engine start given up: the engine was stopped");
    return true;
  };
  auto started = start_engine(workspace, is_autostart_launch(app.args()));
  if (!started) {
    if (!given_up()) fail_start(app, started.error());
    return;
  }
  if (given_up()) return;  // its engine, if it launched one, is the one the stop ended
  uint16_t port = *started;
  // Before the pages hear that the engine is there: a start tells them one thing or the other.
  if (auto held = verify_port_holders(); !held) {
    if (!given_up()) fail_start(app, held.error());
    return;
  }
  app.state().sidecar_port.set(port);
  (void)app.shell().emit_all(names::kSidecarReady, Json(port));

  auto begin = clock().now();
  bool answered = false;
  while (std::chrono::duration_cast<seconds>(clock().now() - begin) < timings().ready_limit) {
    if (quit_ || given_up()) return;
    if (probe("/api/v2/system/info") && probe("/")) {
      answered = true;
      break;
    }
    clock().sleep(timings().ready_poll);
  }
  if (answered) {
    log::info(log::kLib, "Engine answered after {}ms", whole_ms(clock().now() - begin));
  } else {
    // The page may still come up: the window goes to the engine's address all the same.
    log::warn(log::kLib, "Engine did not answer within {} — redirecting to it all the same",
              log::duration_text(timings().ready_limit));
  }
  if (quit_ || given_up()) return;
  // Whatever answered must be our engine: the page it serves gets every command. The pages were
  // told that the engine is there already; the user learns otherwise from the message.
  if (auto held = verify_port_holders(); !held) {
    if (!given_up()) {
      log::error(log::kLib, "Sidecar failed: {}", held.error());
      show_failure(app, held.error());
    }
    return;
  }

  if (app.shell().window_exists(kMainWindow)) {
    std::string address = engine_address(port);
    if (auto st =
            app.shell().eval(kMainWindow, fmt::format("window.location.replace('{}')", address));
        st) {
      log::info(log::kLib, "WebView redirected to {}", address);
    } else {
      log::warn(log::kLib, "WebView not redirected to {}: {}", address, st.error());
    }
  }
  spawn_engine_monitor(app, port);
}

Result<uint16_t> Supervisor::start_engine(const std::string& workspace, bool autostart) {
  if (!net_.port_is_free(port())) clean_up_port();
  if (start_given_up()) return make_error(kGivenUp);
  if (auto claimed = claim_ipv6_port(); !claimed) return make_error(claimed.error());
  {
    // A new engine listens on sockets of its own.
    std::lock_guard lock(sockets_mu_);
    engine_sockets_.clear();
  }

  const bool download = config_.needs_elevation && config_.needs_elevation();
  ElevationRoutes* routes = routes_.load();
  RouteAnswer elevated = routes->via_task(workspace, download, launch_secret());
  Route route = Route::Task;
  if (elevated.kind == RouteAnswer::Kind::Failed) {
    log::warn(log::kSidecar, "[SIDECAR] engine task failed ({})", elevated.error);
  }
  if (elevated.kind != RouteAnswer::Kind::Started && !autostart) {
    elevated = routes->via_prompt(workspace, download, launch_secret());
    route = Route::Prompt;
    // "Not available" is no refusal by the user: the plain child follows without a word.
    if (elevated.kind == RouteAnswer::Kind::Declined) {
      log::warn(log::kSidecar,
                "[SIDECAR] UAC declined — starting sidecar without administrator rights");
    } else if (elevated.kind == RouteAnswer::Kind::Failed) {
      log::warn(log::kSidecar,
                "[SIDECAR] elevated start failed ({}) — starting sidecar without administrator "
                "rights",
                elevated.error);
    }
  }
  if (elevated.kind == RouteAnswer::Kind::Started) {
    if (!begin_launch()) {
      // The stop came while the route was starting the engine: it is ended here, as the stop
      // would have ended it.
      remember_route(route, route == Route::Prompt ? std::move(elevated.helper) : nullptr);
      log::warn(log::kSidecar, "[SIDECAR] the engine was stopped during its start — ending it");
      request_engine_shutdown();
      stop_elevated_engine();
      return make_error(kGivenUp);
    }
    remember_route(route, route == Route::Prompt ? std::move(elevated.helper) : nullptr);
    end_launch(true, download);
    start_ready_logger(true);
    return port();
  }

  auto command = spawn_java(workspace);
  if (!command) return make_error(command.error());
  command->new_session = true;  // the engine outlives us; the next start's clean-up removes it
  if (!begin_launch()) return make_error(kGivenUp);
  log::stderr_line("[SIDECAR] spawning java...");
  auto child = spawn_.spawn(*command);
  if (!child) {
    end_launch(false, false);
    log::stderr_line(fmt::format("[SIDECAR] spawn FAILED: {}", child.error()));
    return make_error(child.error());
  }
  log::stderr_line(fmt::format("[SIDECAR] java pid={}", (*child)->pid()));
  {
    std::lock_guard lock(child_mu_);
    engine_child_ = std::move(*child);
  }
  remember_route(Route::Plain, nullptr);
  end_launch(true, false);
  start_ready_logger(false);
  return port();
}

void Supervisor::remember_route(Route route, std::unique_ptr<platform::Child> helper) {
  // A stop waits only for the engine that runs now: a prompt helper left from an earlier start
  // may long have ended while a task engine still holds the port.
  std::lock_guard lock(helper_mu_);
  prompt_helper_ = std::move(helper);
  route_ = route;
}

bool Supervisor::ours(uint32_t pid, std::string& user) {
  auto uid = proc_.process_user(pid);
  if (!uid) {
    user = "unknown";
    return false;
  }
  user = proc_.user_name(*uid);
  return *uid == proc_.own_user();
}

void Supervisor::clean_up_port() {
  log::warn(log::kSidecar, "Port {} occupied — cleaning up orphan sidecar", port());
  request_engine_shutdown();
  for (uint32_t pid : proc_.find_processes(config_.engine_names, config_.engine_needle)) {
    // Another user's engine belongs to another run of the program (or to someone else entirely).
    std::string user;
    if (!ours(pid, user)) {
      log::warn(log::kSidecar, "Leaving java PID={} alone: it runs as user {}", pid, user);
      continue;
    }
    log::warn(log::kSidecar, "Killing orphan java sidecar PID={}", pid);
    proc_.kill_tree(pid);
  }
  kill_port_listeners();
  auto begin = clock().now();
  for (;;) {
    if (net_.port_is_free(port())) {
      log::info(log::kSidecar, "Port {} freed in {}ms", port(), whole_ms(clock().now() - begin));
      return;
    }
    if (clock().now() - begin > timings().rebind_limit) {
      log::warn(log::kSidecar,
                "Port {} still occupied — the elevated helper will stop the previous engine",
                port());
      return;
    }
    clock().sleep(timings().rebind_poll);
  }
}

void Supervisor::kill_port_listeners() {
  for (uint32_t pid : proc_.port_listeners(port())) {
    std::string user;
    if (!ours(pid, user)) {
      log::warn(log::kSidecar, "Leaving process PID={} on port {} alone: it runs as user {}", pid,
                port(), user);
      continue;
    }
    log::warn(log::kSidecar, "Killing zombie process PID={} on port {}", pid, port());
    proc_.kill_tree(pid);
  }
}

Status Supervisor::claim_ipv6_port() {
  std::lock_guard lock(claim_mu_);
  if (ipv6_claim_) return {};
  auto claim = net_.claim_ipv6_loopback(port());
  if (claim) {
    ipv6_claim_ = std::move(*claim);
    return {};
  }
  log::warn(log::kSidecar, "[SIDECAR] [::1]:{} cannot be held: {}", port(), claim.error());
  // A listener there is named; a socket that is only bound shows in no table.
  if (auto held = verify_port_holders(); !held) return held;
  return make_error(
      fmt::format("Port {} is held by another program (pid unknown, user unknown)", port()));
}

Status Supervisor::watch_port_holders() {
  const auto sockets = proc_.listening_entries(port());
  {
    std::lock_guard lock(sockets_mu_);
    const bool known = std::all_of(sockets.begin(), sockets.end(), [&](const auto& s) {
      return std::find(engine_sockets_.begin(), engine_sockets_.end(), s.inode) !=
             engine_sockets_.end();
    });
    if (known) return {};
  }
  return verify_port_holders();
}

void Supervisor::report_stranger(App& app, const std::string& error) {
  log::error(log::kLib, "[ENGINE-MONITOR] {} — the windows go back to the splash page", error);
  platform::WebShell& shell = app.shell();
  for (const auto& label : shell.window_labels()) {
    const bool engine_page = label == kMainWindow || label == names::kGalleryWindow ||
                             label.starts_with(names::kAppWindowPrefix);
    if (!engine_page) continue;
    if (auto st = shell.navigate(label, std::string(config::kSplashUrl)); !st) {
      log::warn(log::kLib, "[ENGINE-MONITOR] {} did not go to the splash page: {}", label,
                st.error());
    }
  }
  show_failure(app, error);
}

Status Supervisor::verify_port_holders() {
  // The roots of the engine we started: the plain child, or the prompt's helper, under which the
  // engine runs. The system's task starts the engine outside our tree: there the engine's own
  // processes (the java running the engine's archive) are the roots.
  std::vector<uint32_t> engine;
  {
    std::lock_guard lock(child_mu_);
    if (route_ == Route::Plain && engine_child_) engine.push_back(engine_child_->pid());
  }
  {
    std::lock_guard lock(helper_mu_);
    if (route_ == Route::Prompt && prompt_helper_) engine.push_back(prompt_helper_->pid());
  }
  if (route_ == Route::Task)
    engine = proc_.find_processes(config_.engine_names, config_.engine_needle);
  std::vector<uint32_t> roots = engine;
  for (uint32_t root : roots) {
    auto below = proc_.descendants(root);
    engine.insert(engine.end(), below.begin(), below.end());
  }
  auto is_engine = [&](uint32_t pid) {
    return std::find(engine.begin(), engine.end(), pid) != engine.end();
  };
  // The socket of a process that has just ended (an engine the clean-up killed) can stay listed
  // for a moment after its holder is gone: a socket nobody is seen holding is looked at again for
  // a while before it counts as a stranger's.
  constexpr int kLooksAtAHiddenHolder = 10;
  std::vector<platform::ListeningSocket> sockets;
  const platform::ListeningSocket* found = nullptr;
  for (int look = 1;; ++look) {
    sockets = proc_.listening_sockets(port());
    found = nullptr;
    for (const auto& socket : sockets) {
      auto stranger = std::find_if_not(socket.holders.begin(), socket.holders.end(), is_engine);
      if (!socket.holders.empty() && stranger == socket.holders.end()) continue;
      found = &socket;
      if (stranger != socket.holders.end()) break;  // a stranger we can name
    }
    if (!found || !found->holders.empty() || look == kLooksAtAHiddenHolder) break;
    clock().sleep(timings().rebind_poll);
  }
  if (found) {
    const auto& socket = *found;
    auto stranger = std::find_if_not(socket.holders.begin(), socket.holders.end(), is_engine);
    std::string pid = "unknown";
    std::string user = proc_.user_name(socket.uid);
    if (stranger != socket.holders.end()) {
      pid = std::to_string(*stranger);
      if (auto uid = proc_.process_user(*stranger)) user = proc_.user_name(*uid);
    }
    log::warn(log::kSidecar, "[SIDECAR] {} is held by pid {} of user {}, not by the engine",
              socket.address, pid, user);
    return make_error(
        fmt::format("Port {} is held by another program (pid {}, user {})", port(), pid, user));
  }
  std::lock_guard lock(sockets_mu_);
  engine_sockets_.clear();
  for (const auto& socket : sockets) engine_sockets_.push_back(socket.inode);
  return {};
}

void Supervisor::helper_free_port() {
  if (net_.port_is_free(port())) return;
  log::warn(log::kSidecar,
            "[SIDECAR] helper: port {} already in use — stopping the previous engine", port());
  kill_port_listeners();
  auto begin = clock().now();
  while (clock().now() - begin < timings().rebind_limit) {
    if (net_.port_is_free(port())) return;
    clock().sleep(timings().rebind_poll);
  }
}

void Supervisor::start_ready_logger(bool elevated) {
  // A connect-only wait beside the start thread's own HTTP readiness wait: it only tells the log
  // when the port first takes connections. It runs on real time, whatever clock the start uses.
  const uint16_t port = this->port();
  const milliseconds limit = timings().logger_limit, poll = timings().logger_poll;
  auto wait = [this, port, limit, poll]() -> Status {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (net_.can_connect(port, milliseconds(100))) return {};
      std::unique_lock lock(loggers_mu_);
      if (loggers_cv_.wait_for(lock, poll, [this] { return quit_.load(); })) {
        return make_error("the supervisor is going away");
      }
    }
    return make_error("Sidecar did not become ready in time");
  };
  std::lock_guard lock(loggers_mu_);
  // A logger that has ended is joined here: an ended thread that nobody joins keeps its stack
  // mapped for good, and an engine that keeps dying would add one per restart.
  std::erase_if(loggers_, [](ReadyLogger& l) {
    if (!l.done->load()) return false;
    l.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread logger = start_thread([wait, port, elevated, done, this] {
    if (auto ready = wait()) {
      if (elevated) {
        log::info(log::kSidecar, "Sidecar (elevated) ready on port {}", port);
      } else {
        log::info(log::kSidecar, "Sidecar ready on port {}", port);
      }
    } else if (!quit_) {
      log::stderr_line(fmt::format(
          "WARN: sidecar health check fail: {}. Vue 측 retry 통해 정합 가능.", ready.error()));
    }
    done->store(true);
  });
  loggers_.push_back({std::move(logger), done});
}

// ---------------------------------------------------------------------------------------------
// Monitor

void Supervisor::spawn_engine_monitor(App& app, uint16_t port) {
  if (has(deliver({Event::Kind::Ready}), Action::Kind::StartMonitor)) {
    launch_monitor_thread(app, port);
  }
}

void Supervisor::launch_monitor_thread(App& app, uint16_t) {
  monitor_thread_ = start_thread([this, &app] {
    MonitorMemory memory;
    while (!quit_) {
      clock().sleep(timings().probe_period);
      if (quit_) return;
      monitor_pass(app, memory);
    }
  });
}

void Supervisor::monitor_pass(App& app, MonitorMemory& m) {
  if (has(deliver({Event::Kind::Tick}), Action::Kind::Rest)) {
    m.answered_at = clock().now();
    return;
  }
  // Before its first pass the monitor slept one period, right after the engine answered.
  if (!m.answered_at) m.answered_at = clock().now() - timings().probe_period;
  if (auto held = watch_port_holders(); !held) {
    if (!m.stranger_reported) report_stranger(app, held.error());
    m.stranger_reported = true;
  } else {
    m.stranger_reported = false;
  }
  if (!probe("/api/v2/system/info")) {
    Event failed{Event::Kind::ProbeFailed};
    failed.restart_after = timings().restart_after_failures;
    if (has(deliver(std::move(failed)), Action::Kind::Restart)) restart(app, m);
    return;
  }
  if (has(deliver({Event::Kind::ProbeAnswered}), Action::Kind::WatchWindow)) {
    m.answered_at = clock().now();
    watch_window(app, m);
  }
}

void Supervisor::restart(App& app, MonitorMemory& m) {
  platform::WebShell& shell = app.shell();
  // The time that really passed: against a frozen engine every probe also waits out its read
  // time-out, so the failed probes span far more than their periods.
  const auto silent = clock().now() - *m.answered_at;
  log::error(
      log::kLib, "[ENGINE-MONITOR] engine on port {} not answering for {} — restarting it", port(),
      log::duration_text(silent >= seconds(1) ? milliseconds(std::chrono::floor<seconds>(silent))
                                              : std::chrono::floor<milliseconds>(silent)));
  if (shell.window_exists(kMainWindow)) {
    if (auto st = shell.navigate(kMainWindow, std::string(config::kSplashUrl)); !st) {
      log::warn(log::kLib, "[ENGINE-MONITOR] the splash page was not shown: {}", st.error());
    }
  }
  auto workspace = app.state().workspace_path.get();
  if (!workspace) {
    log::error(log::kLib, "[ENGINE-MONITOR] no workspace path — cannot restart");
    deliver({Event::Kind::RestartWithoutWorkspace});
  } else if (!request_start(app, *workspace, true)) {
    log::info(log::kLib, "[ENGINE-MONITOR] restart dropped: the engine was stopped meanwhile");
  }
}

void Supervisor::watch_window(App& app, MonitorMemory& m) {
  platform::WebShell& shell = app.shell();
  if (!shell.window_exists(kMainWindow)) return;
  auto visible = shell.is_visible(kMainWindow);
  auto minimized = shell.is_minimized(kMainWindow);
  bool shown = (visible.ok() && *visible) && !(minimized.ok() && *minimized);
  auto& heartbeat = app.flags().ui_heartbeat_stamp;
  if (shown && !m.was_shown && heartbeat.load() != 0) {
    heartbeat.store(clock().unix_seconds().value_or(0));
  }
  uint64_t stamp = heartbeat.load();
  if (stamp != 0 && shown) {
    if (auto now = clock().unix_seconds()) {
      uint64_t age = *now > stamp ? *now - stamp : 0;
      if (age >= timings().heartbeat_age_s) {
        log::warn(log::kLib,
                  "[ENGINE-MONITOR] engine answers but the window sent no heartbeat for {}s — "
                  "reloading it",
                  age);
        heartbeat.store(*now);
        if (auto held = verify_port_holders(); !held) {
          log::error(log::kLib, "[ENGINE-MONITOR] the window was not reloaded: {}", held.error());
        } else if (auto st = shell.navigate(kMainWindow, engine_address(port())); !st) {
          log::warn(log::kLib, "[ENGINE-MONITOR] the window was not reloaded: {}", st.error());
        }
      }
    }
  }
  m.was_shown = shown;
}

// ---------------------------------------------------------------------------------------------
// Stop

bool Supervisor::is_elevated_engine() {
  // Only the route of the engine that runs now counts: a plain child started after an elevated
  // one must be stopped as a plain child.
  if (route_ == Route::Task) return true;
  if (route_ != Route::Prompt) return false;
  std::lock_guard lock(helper_mu_);
  return prompt_helper_ != nullptr;
}

bool Supervisor::wait_elevated_engine_exit(milliseconds limit) {
  {
    std::lock_guard lock(helper_mu_);
    if (prompt_helper_) {
      auto ended = prompt_helper_->wait(limit);
      prompt_helper_.reset();
      return ended.ok() && ended->has_value();
    }
  }
  if (route_ != Route::Task) return false;
  auto begin = clock().now();
  while (clock().now() - begin < limit) {
    // A free port counts as a stopped engine.
    if (net_.port_is_free(port())) return true;
    clock().sleep(timings().stop_poll);
  }
  return false;
}

void Supervisor::stop_elevated_engine() {
  if (wait_elevated_engine_exit(timings().elevated_wait)) {
    log::info(log::kSidecar, "Elevated sidecar exited gracefully");
  } else {
    log::warn(log::kSidecar,
              "Elevated sidecar still running after {} — helper will end it when this process "
              "exits",
              log::duration_text(timings().elevated_wait));
  }
}

void Supervisor::stop_engine() {
  // The start under way launches nothing from now on; one that is launching right now finishes
  // first, so that the engine it launched is the one stopped below.
  if (has(deliver({Event::Kind::StopRequested}), Action::Kind::AwaitLaunch)) {
    std::unique_lock lock(start_mu_);
    start_cv_.wait(lock, [this] { return !machine::launching(machine_.start); });
  }
  request_engine_shutdown();
  if (is_elevated_engine()) {
    stop_elevated_engine();
    return;
  }
  std::lock_guard lock(child_mu_);
  std::unique_ptr<platform::Child> child = std::move(engine_child_);
  if (!child) return;
  auto begin = clock().now();
  while (std::chrono::duration_cast<seconds>(clock().now() - begin) < timings().stop_grace) {
    auto status = child->try_wait();
    if (!status) {
      log::warn(log::kSidecar, "Error checking sidecar status: {}", status.error());
      break;
    }
    if (*status) {
      log::info(log::kSidecar, "Sidecar exited gracefully in {}ms (status: {})",
                whole_ms(clock().now() - begin), (*status)->text());
      return;
    }
    clock().sleep(timings().stop_poll);
  }
  log::warn(log::kSidecar, "Sidecar did not exit in {} — force killing",
            log::duration_text(timings().stop_grace));
  proc_.kill_tree(child->pid());
  (void)child->kill();
  // Bounded: this often runs on the main thread, with the child lock held. A process that a kill
  // does not end (stuck in the kernel) is left; it is reaped in the background once it ends.
  auto ended = child->wait(timings().kill_wait);
  if (!ended || !ended->has_value()) {
    log::warn(log::kSidecar, "Sidecar PID={} did not end within {} of the kill — leaving it",
              child->pid(), log::duration_text(timings().kill_wait));
  }
}

Status Supervisor::verify_engine_port() {
  if (!engine_launched()) return {};
  return verify_port_holders();
}

Result<uint16_t> engine_port(const AppState& state) {
  auto port = state.sidecar_port.get();
  if (!port) return make_error("Sidecar not started");
  return *port;
}

}  // namespace norvu_lib::sidecar
