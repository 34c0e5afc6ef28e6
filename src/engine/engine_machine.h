#pragma once
// The supervisor's decisions as one state machine: `step` takes the state and one event and gives
// the next state and what is to be done. It does no I/O and reads no clock, so every decision can
// be checked on its own; the supervisor feeds it the events one at a time, under one lock, and the
// thread that brought the event carries out the actions outside that lock.
//
// The state has two parts that move independently:
//   phase  what the monitor sees (Idle, Starting, Restarting, Watched, Stopped);
//   start  what the start thread is doing, including a stop's effect on it and a start asked for
//          while a given-up start still runs.

#include <string>
#include <vector>

namespace norvu_lib::sidecar {

// The phase, as the monitor sees it:
//   Idle        nothing asked for yet
//   Starting    a start was asked for (from Idle, Watched or Stopped) -> the start ends: Watched
//               (engine answering, or the start failed)
//   Restarting  the monitor found the engine silent N times in a row, showed the splash page and
//               asked for a start; the monitor probes nothing -> the start ends: Watched
//   Watched     the monitor (once started, one per process) probes every period
//   Stopped     a stop ran: the monitor probes nothing until the next start request
enum class EngineState { Idle, Starting, Restarting, Watched, Stopped };

namespace machine {

enum class StartRun {
  None,       // no start runs
  Running,    // a start runs
  Launching,  // the start is launching an engine right now: a stop waits for the launch to end
  // A stop gave up the start under way: it launches nothing more, redirects nothing and starts
  // no monitor. While launching, the stop waits for the launch, so it ends the engine launched.
  GivenUp,
  GivenUpLaunching,
  // As above, and a start asked for after the stop runs once the given-up start has ended (the
  // first such request's workspace).
  GivenUpFollowed,
  GivenUpLaunchingFollowed,
  // A launch outside any start request (start_engine called on its own).
  LaunchingAlone,
};

struct State {
  EngineState phase = EngineState::Idle;
  StartRun start = StartRun::None;
  std::string follow;  // the workspace of the start that follows a given-up one
  bool monitor_started = false;
  int failures = 0;  // the monitor's failed probes in a row
  bool engine_launched = false;
  bool helper_downloading = false;
  bool quitting = false;

  bool operator==(const State&) const = default;
};

struct Event {
  enum class Kind {
    StartRequested,    // workspace
    RestartRequested,  // workspace; the monitor's, decided a moment before
    RestartWithoutWorkspace,
    StopRequested,
    LaunchBegins,  // the start is about to launch an engine
    LaunchEnded,   // launched, downloading
    Ready,         // the start brought the engine up and sent the window there
    StartEnded,    // the start thread's run ended, whatever its outcome
    Tick,          // the monitor's period passed
    ProbeAnswered,
    ProbeFailed,  // restart_after
    Quit,
  };
  Kind kind;
  std::string workspace;
  bool launched = false;
  bool downloading = false;
  int restart_after = 0;  // failed probes in a row that restart the engine
};

struct Action {
  enum class Kind {
    RunStart,       // workspace: run a start on the start thread
    ReportJoined,   // a start runs already: the request joined it
    ReportFollows,  // the request runs after the given-up start
    DropRestart,    // a stop or another start came between the monitor's decision and its request
    Launch,         // the launch may go ahead
    RefuseLaunch,   // a stop gave the start up first
    AwaitLaunch,    // the stop waits until the launch under way has ended
    StopEngine,
    StartMonitor,
    Rest,   // the monitor probes nothing this period
    Probe,  // the monitor looks at the port's holders and probes
    WatchWindow,
    Restart,  // the splash page, then a restart request
  };
  Kind kind;
  std::string workspace;

  bool operator==(const Action&) const = default;
};

struct Step {
  State state;
  std::vector<Action> actions;
};

Step step(State state, const Event& event);

// Whether a stop gave up the start under way.
bool given_up(StartRun start);
bool launching(StartRun start);

}  // namespace machine
}  // namespace norvu_lib::sidecar
