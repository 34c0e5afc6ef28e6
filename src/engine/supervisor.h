#pragma once
// The engine supervisor: one object per process holds the engine's records and its state, starts,
// watches, restarts and stops the engine. The operating-system services (the clock among them), the
// port and the timings are handed in at construction, so that tests run it on fakes (or an
// ephemeral port) with a fake clock; the program builds one over the machine's services, on 8555.
//
// Its decisions are the state machine's (engine_machine.h): every start and stop request, launch,
// start end, monitor period and probe result is one event, fed to it under the start lock; the
// thread that brought the event carries out what it decided, outside the lock.
//
// A stop gives up the start under way: that start launches nothing after the stop, and once past
// its launch it neither redirects a window nor starts the monitor. A start that is launching the
// engine at the moment of the stop finishes the launch first, so the stop ends that engine. A start
// request after the stop, while the given-up start still runs, is carried out once it has ended.
// The monitor restarts only while its own restart is still what the state says (no stop and no
// other start came between its decision and the restart).
//
// A window is sent to the engine only while every socket listening on the port, IPv4 and IPv6,
// belongs to the engine we started or its descendants: anything else that listens there would get
// every command the engine's pages may call. Windows load "localhost", which resolves to ::1 first
// while the engine listens on 127.0.0.1 only: from the first start on, the supervisor holds
// [::1]:<port> itself, so nobody can listen there later. The monitor looks at the port's holders
// in every round, and sends the windows back to the splash page when a stranger holds it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/result.h"
#include "common/utf8.h"
#include "engine/engine_machine.h"
#include "engine/routes.h"
#include "engine/sidecar.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/net.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/resources_layout.h"

namespace norvu_lib::sidecar {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Timings {
  milliseconds probe_period{2000};
  int restart_after_failures = 8;
  seconds ready_limit{60};  // whole seconds
  milliseconds ready_poll{200};
  uint64_t heartbeat_age_s = 11;
  seconds stop_grace{3};  // whole seconds
  milliseconds stop_poll{100};
  milliseconds rebind_limit{5000};
  milliseconds rebind_poll{100};
  milliseconds logger_limit{60000};
  milliseconds logger_poll{100};
  milliseconds elevated_wait{3000};
  milliseconds kill_wait{3000};  // how long the forced stop waits for the killed engine to end
};

// A root of the shell search with its kind label ("Bundled", ...).
struct ShellRoot {
  std::filesystem::path root;
  std::string label;
};

struct SupervisorConfig {
  uint16_t port = kEnginePort;
  Timings timings;
  ElevationRoutes* routes = nullptr;  // none: no elevated routes
  // The resources folder; none: resources_dir() over the paths service.
  std::function<Result<std::filesystem::path>()> resources;
  // Shell search roots after the bundled one, searched with "bin" and "usr/bin".
  std::vector<ShellRoot> system_shell_roots = {{"/usr", "System"}, {"/", "System"}};
  // Left-over engines: a process of one of these names whose command line holds the needle.
  std::vector<std::string> engine_names = {"java", "javaw"};
  std::string engine_needle = std::string(layout::kEngineFile);
  // Whether the elevated routes must download the tool packages; none: never.
  std::function<bool()> needs_elevation;
};

// The launch secret, made from its random source on first use unless one was adopted first.
class SecretCell {
 public:
  using Random = std::function<Status(uint8_t*, std::size_t)>;
  explicit SecretCell(Random random);
  std::string get();
  void set(std::string secret);

 private:
  Random random_;
  std::mutex mu_;
  std::atomic<const std::string*> ready_{nullptr};
  std::optional<std::string> value_;
};
// The route of the engine that runs now, remembered per successful start.
enum class Route { None, Plain, Task, Prompt };

// What the rest of the program asks of the engine (through App::engine()).
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void spawn_engine_start(App& app, std::string workspace) = 0;
  virtual void stop_engine() = 0;
  virtual Status verify_engine_port() = 0;
  virtual std::string launch_secret() = 0;
  virtual JobsCount running_jobs_count() = 0;
};

class Supervisor : public Engine {
 public:
  // Every service of `os` must be set; they must outlive the supervisor.
  explicit Supervisor(const platform::OsServices& os, SupervisorConfig config = {});
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  uint16_t port() const { return config_.port; }
  // Plugs in the elevated routes (the helper's owner does, before the first start).
  void set_routes(ElevationRoutes* routes) { routes_ = routes ? routes : &no_elevation_; }
  const Timings& timings() const { return config_.timings; }

  // The only way the engine is (re)started: starts the engine-start thread, which emits
  // sidecar-ready or sidecar-failed, waits for readiness, redirects "main" and starts the monitor
  // once per process. A request while a start is under way joins that start.
  void spawn_engine_start(App& app, std::string workspace) override;
  // The only way the engine is stopped: graceful request, 3 s, then the process tree is killed.
  void stop_engine() override;
  virtual Result<uint16_t> start_engine(const std::string& workspace, bool autostart);
  Result<platform::ProcessSpec> spawn_java(const std::string& workspace);

  // The launch secret the engine and the assistant bridge are started with (64 lower-case hex
  // digits), made on first use.
  std::string launch_secret() override { return secret_.get(); }
  // Adopts a secret when none is set yet (the first value wins): the elevated helper takes its
  // launcher's.
  void set_launch_secret(std::string secret) { secret_.set(std::move(secret)); }

  void request_engine_shutdown();
  void kill_port_listeners();
  void helper_free_port();

  bool is_elevated_engine();
  bool wait_elevated_engine_exit(milliseconds limit);
  // Whether every socket listening on the port belongs to the engine we started (or one of its
  // descendants); otherwise the error names the holder: "Port 8555 is held by another program
  // (pid N, user U)".
  Status verify_port_holders();
  // The same, cheap while nothing changed: the processes' open files are searched only when the
  // socket tables show a listener that the last passing search did not see.
  Status watch_port_holders();
  // Before a window is sent to the engine: the holders' check once a start launched an engine;
  // before that there is no engine to send it to, and nothing of ours to compare the holders with.
  Status verify_engine_port() override;
  JobsCount running_jobs_count() override;
  Route route() const { return route_.load(); }
  EngineState state() const;
  // Whether a start launched an engine (through any route), and whether the elevated route was
  // asked to download the tool packages on the way.
  bool engine_launched() const;
  bool helper_downloading_resources() const;
  // The plain child's pid, if one is held.
  std::optional<uint32_t> engine_pid();

  // One start, as run on the engine-start thread.
  void engine_start_thread(App& app, const std::string& workspace);
  void spawn_engine_monitor(App& app, uint16_t port);

  // What the monitor keeps between passes.
  struct MonitorMemory {
    bool was_shown = true;
    // When the engine last answered (or the monitor last resumed watching); none before the
    // first pass.
    std::optional<std::chrono::steady_clock::time_point> answered_at;
    bool stranger_reported = false;  // a stranger on the port was reported; until it has gone
  };
  // One pass of the monitor, after its sleep.
  void monitor_pass(App& app, MonitorMemory& memory);

  // Waits until no start is under way (tests and benchmarks).
  bool wait_start_idle(milliseconds limit);

 protected:
  bool probe(std::string_view path);
  // Starts the monitor's thread; it runs monitor_pass after every period until we are destroyed.
  virtual void launch_monitor_thread(App& app, uint16_t port);
  platform::Clock& clock() { return clock_; }

 private:
  void clean_up_port();
  // Whether the process runs as our own user; `user` gets its user's name.
  bool ours(uint32_t pid, std::string& user);
  void remember_route(Route route, std::unique_ptr<platform::Child> helper);
  void stop_elevated_engine();
  // One event through the state machine, under the start lock; the caller carries out the actions.
  machine::Step deliver(machine::Event event);
  // A start request: a restart of the monitor is carried out only while the state is still its
  // Restarting; false when it was not.
  bool request_start(App& app, std::string workspace, bool restart);
  void run_starts(App& app, std::string workspace);
  // Whether a stop gave up the start under way.
  bool start_given_up() const;
  // The launch of an engine, which a stop lets finish: false when a stop gave the start up first.
  bool begin_launch();
  void end_launch(bool launched, bool downloading);
  // A start that did not bring an engine up: the event, the log and the user's message.
  void fail_start(App& app, const std::string& error);
  // The failed-start message, one at a time.
  void show_failure(App& app, const std::string& error);
  // Holds [::1]:<port> for the rest of the process; the error names whoever holds it instead.
  Status claim_ipv6_port();
  // A stranger holds the port: every window that shows the engine goes back to the splash page.
  void report_stranger(App& app, const std::string& error);
  void start_ready_logger(bool elevated);
  // The monitor's restart, once the machine decided it: the splash page and the start request.
  void restart(App& app, MonitorMemory& memory);
  // The window's heartbeat check, after an answered probe.
  void watch_window(App& app, MonitorMemory& memory);

  SupervisorConfig config_;
  platform::Clock& clock_;
  platform::Net& net_;
  platform::Processes& proc_;
  platform::Spawner& spawn_;
  platform::Paths& paths_;
  platform::Environment& env_;
  SecretCell secret_;
  NoElevation no_elevation_;
  std::atomic<ElevationRoutes*> routes_;

  std::mutex child_mu_;
  std::unique_ptr<platform::Child> engine_child_;
  std::mutex helper_mu_;
  std::unique_ptr<platform::Child> prompt_helper_;
  std::atomic<Route> route_{Route::None};
  std::mutex claim_mu_;
  std::unique_ptr<platform::PortClaim> ipv6_claim_;
  // The listening sockets (inodes) the last passing search of the holders saw.
  std::mutex sockets_mu_;
  std::vector<uint64_t> engine_sockets_;

  mutable std::mutex start_mu_;
  std::condition_variable start_cv_;
  machine::State machine_;

  // The failed-start message is open: a later failure shows none on top of it.
  std::shared_ptr<std::atomic<bool>> failure_shown_ = std::make_shared<std::atomic<bool>>(false);

  std::atomic<bool> quit_{false};
  std::thread monitor_thread_;
  // The readiness loggers run on real time beside the start; they end early once we go.
  std::mutex loggers_mu_;
  std::condition_variable loggers_cv_;
  struct ReadyLogger {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // its last act: it may be joined without waiting
  };
  std::vector<ReadyLogger> loggers_;
};

// The body of a running-count answer as the quit needs it.
JobsCount parse_jobs_answer(std::string_view raw);

// 32 bytes of the random source as 64 lower-case hex digits; a failing source is fatal.
std::string generate_launch_secret(const SecretCell::Random& random);

}  // namespace norvu_lib::sidecar
