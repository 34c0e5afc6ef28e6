// The supervisor's decisions, one event at a time: what state follows and what is to be done.
#include "engine/engine_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sc = norvu_lib::sidecar;
namespace m = sc::machine;
using Phase = sc::EngineState;
using Run = m::StartRun;
using K = m::Event::Kind;
using A = m::Action::Kind;

namespace {

// Names each phase for text(). The "?" after the switch covers a value that matches no case.
const char* name(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "Idle";
    case Phase::Starting:
      return "Starting";
    case Phase::Restarting:
      return "Restarting";
    case Phase::Watched:
      return "Watched";
    case Phase::Stopped:
      return "Stopped";
  }
  return "?";
}

// Names the start run. The GivenUp values mark a start a stop abandoned, with or without a launch
// still under way and with or without a follow workspace queued. LaunchingAlone is a launch with
// no start around it.
const char* name(Run start) {
  switch (start) {
    case Run::None:
      return "None";
    case Run::Running:
      return "Running";
    case Run::Launching:
      return "Launching";
    case Run::GivenUp:
      return "GivenUp";
    case Run::GivenUpLaunching:
      return "GivenUpLaunching";
    case Run::GivenUpFollowed:
      return "GivenUpFollowed";
    case Run::GivenUpLaunchingFollowed:
      return "GivenUpLaunchingFollowed";
    case Run::LaunchingAlone:
      return "LaunchingAlone";
  }
  return "?";
}

// Action names, so a wrong action list shows up as readable text.
const char* name(A kind) {
  switch (kind) {
    case A::RunStart:
      return "RunStart";
    case A::ReportJoined:
      return "ReportJoined";
    case A::ReportFollows:
      return "ReportFollows";
    case A::DropRestart:
      return "DropRestart";
    case A::Launch:
      return "Launch";
    case A::RefuseLaunch:
      return "RefuseLaunch";
    case A::AwaitLaunch:
      return "AwaitLaunch";
    case A::StopEngine:
      return "StopEngine";
    case A::StartMonitor:
      return "StartMonitor";
    case A::Rest:
      return "Rest";
    case A::Probe:
      return "Probe";
    case A::WatchWindow:
      return "WatchWindow";
    case A::Restart:
      return "Restart";
  }
  return "?";
}

// Renders the State in one line, for example Starting/GivenUpFollowed follow=/b monitor=0
// failures=0 launched=1 downloading=0 quitting=0. follow is printed only when non-empty, and the
// booleans print as 0 or 1.
std::string text(const m::State& s) {
  std::string out = std::string(name(s.phase)) + "/" + name(s.start);
  if (!s.follow.empty()) out += " follow=" + s.follow;
  out += " monitor=" + std::to_string(s.monitor_started) +
         " failures=" + std::to_string(s.failures) +
         " launched=" + std::to_string(s.engine_launched) +
         " downloading=" + std::to_string(s.helper_downloading) +
         " quitting=" + std::to_string(s.quitting);
  return out;
}

// Joins the action kinds with commas and puts a workspace in parentheses when set, as in
// RunStart(/a). An empty list prints "nothing", so it differs visibly from any real list.
std::string text(const std::vector<m::Action>& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += ", ";
    out += name(a.kind);
    if (!a.workspace.empty()) out += "(" + a.workspace + ")";
  }
  return out.empty() ? "nothing" : out;
}

// One transition: state before, event, expected state after and the expected actions in order.
// Fields a row leaves out take the State's and Action's defaults.
struct Row {
  const char* what;
  m::State before;
  m::Event event;
  m::State after;
  std::vector<m::Action> actions;
};

// Event builders. failed_probe sets restart_after to 8, so a count of 6 only rises to 7, while a
// count of 7 reaches 8 and restarts.
m::Event start(const char* ws) {
  return {.kind = K::StartRequested, .workspace = ws};
}
m::Event restart(const char* ws) {
  return {.kind = K::RestartRequested, .workspace = ws};
}
m::Event failed_probe() {
  return {.kind = K::ProbeFailed, .restart_after = 8};
}

}  // namespace

// Each row is an independent call of step, so a row's before state is its whole context. The start
// rows show one start at a time. A start while a start or a launch is under way gets ReportJoined,
// and only a Watched phase moves to Starting. A start after a stop gave up the run is queued as
// follow, and the first queued workspace is kept, /b over a later /c.
TEST(EngineMachine, EachEventInEachStateGivesTheNextStateAndItsActions) {
  // The monitor's restart runs when the phase is still Restarting, and a stop or a user's start in
  // between drops it. In every stop row the phase ends Stopped with StopEngine. During a launch,
  // AwaitLaunch comes first so the engine that launch makes is ended too, and a queued follow is
  // dropped. LaunchBegins is refused for a given-up run. LaunchEnded sets engine_launched when it
  // launched and never clears an earlier true.
  const std::vector<Row> rows = {
      // Start requests: one start at a time.
      {"the first start runs",
       {},
       start("/a"),
       {.phase = Phase::Starting, .start = Run::Running},
       {{A::RunStart, "/a"}}},
      {"a start from a stopped engine watches it again",
       {.phase = Phase::Stopped, .monitor_started = true},
       start("/a"),
       {.phase = Phase::Starting, .start = Run::Running, .monitor_started = true},
       {{A::RunStart, "/a"}}},
      {"a start during a start joins it",
       {.phase = Phase::Starting, .start = Run::Running},
       start("/b"),
       {.phase = Phase::Starting, .start = Run::Running},
       {{A::ReportJoined}}},
      {"a start during the launch joins it",
       {.phase = Phase::Watched, .start = Run::Launching},
       start("/b"),
       {.phase = Phase::Starting, .start = Run::Launching},
       {{A::ReportJoined}}},
      {"a start during the monitor's restart joins it and keeps it a restart",
       {.phase = Phase::Restarting, .start = Run::Running},
       start("/b"),
       {.phase = Phase::Restarting, .start = Run::Running},
       {{A::ReportJoined}}},
      {"a start after a stop follows the given-up start",
       {.phase = Phase::Stopped, .start = Run::GivenUp},
       start("/b"),
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b"},
       {{A::ReportFollows}}},
      {"a second start after the stop keeps the first one's workspace",
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b"},
       start("/c"),
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b"},
       {{A::ReportFollows}}},
      {"a start while the stop waits for the launch follows it",
       {.phase = Phase::Stopped, .start = Run::GivenUpLaunching},
       start("/b"),
       {.phase = Phase::Starting, .start = Run::GivenUpLaunchingFollowed, .follow = "/b"},
       {{A::ReportFollows}}},

      // The monitor's restart request, decided a moment before.
      {"the restart runs while it is still the state's",
       {.phase = Phase::Restarting},
       restart("/a"),
       {.phase = Phase::Restarting, .start = Run::Running},
       {{A::RunStart, "/a"}}},
      {"a stop between the decision and the request drops the restart",
       {.phase = Phase::Stopped},
       restart("/a"),
       {.phase = Phase::Stopped},
       {{A::DropRestart}}},
      {"a user's start between the decision and the request drops the restart",
       {.phase = Phase::Starting, .start = Run::Running},
       restart("/a"),
       {.phase = Phase::Starting, .start = Run::Running},
       {{A::DropRestart}}},
      {"a restart without a workspace watches again",
       {.phase = Phase::Restarting},
       {.kind = K::RestartWithoutWorkspace},
       {.phase = Phase::Watched},
       {}},
      {"no workspace after a stop leaves it stopped",
       {.phase = Phase::Stopped},
       {.kind = K::RestartWithoutWorkspace},
       {.phase = Phase::Stopped},
       {}},

      // Stops.
      {"a stop with no start under way",
       {.phase = Phase::Watched, .monitor_started = true},
       {.kind = K::StopRequested},
       {.phase = Phase::Stopped, .monitor_started = true},
       {{A::StopEngine}}},
      {"a stop gives up the start under way",
       {.phase = Phase::Starting, .start = Run::Running},
       {.kind = K::StopRequested},
       {.phase = Phase::Stopped, .start = Run::GivenUp},
       {{A::StopEngine}}},
      {"a stop during the launch waits for it, then ends its engine",
       {.phase = Phase::Starting, .start = Run::Launching},
       {.kind = K::StopRequested},
       {.phase = Phase::Stopped, .start = Run::GivenUpLaunching},
       {{A::AwaitLaunch}, {A::StopEngine}}},
      {"a stop during the restart's start gives it up",
       {.phase = Phase::Restarting, .start = Run::Running},
       {.kind = K::StopRequested},
       {.phase = Phase::Stopped, .start = Run::GivenUp},
       {{A::StopEngine}}},
      {"a stop drops the start that was to follow",
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b"},
       {.kind = K::StopRequested},
       {.phase = Phase::Stopped, .start = Run::GivenUp},
       {{A::StopEngine}}},
      {"a stop during a launch that follows nothing but a stop",
       {.phase = Phase::Starting, .start = Run::GivenUpLaunchingFollowed, .follow = "/b"},
       {.kind = K::StopRequested},
       {.phase = Phase::Stopped, .start = Run::GivenUpLaunching},
       {{A::AwaitLaunch}, {A::StopEngine}}},
      {"a stop during a launch outside any start waits for it",
       {.start = Run::LaunchingAlone},
       {.kind = K::StopRequested},
       {.phase = Phase::Stopped, .start = Run::LaunchingAlone},
       {{A::AwaitLaunch}, {A::StopEngine}}},

      // The launch.
      {"a start launches",
       {.phase = Phase::Starting, .start = Run::Running},
       {.kind = K::LaunchBegins},
       {.phase = Phase::Starting, .start = Run::Launching},
       {{A::Launch}}},
      {"a given-up start launches nothing",
       {.phase = Phase::Stopped, .start = Run::GivenUp},
       {.kind = K::LaunchBegins},
       {.phase = Phase::Stopped, .start = Run::GivenUp},
       {{A::RefuseLaunch}}},
      {"a given-up start with a start to follow launches nothing",
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b"},
       {.kind = K::LaunchBegins},
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b"},
       {{A::RefuseLaunch}}},
      {"a launch outside any start",
       {},
       {.kind = K::LaunchBegins},
       {.start = Run::LaunchingAlone},
       {{A::Launch}}},
      {"an elevated launch that downloads is recorded",
       {.phase = Phase::Starting, .start = Run::Launching},
       {.kind = K::LaunchEnded, .launched = true, .downloading = true},
       {.phase = Phase::Starting,
        .start = Run::Running,
        .engine_launched = true,
        .helper_downloading = true},
       {}},
      {"a failed launch records no engine",
       {.phase = Phase::Starting, .start = Run::Launching},
       {.kind = K::LaunchEnded},
       {.phase = Phase::Starting, .start = Run::Running},
       {}},
      {"an earlier engine stays recorded",
       {.phase = Phase::Starting, .start = Run::Launching, .engine_launched = true},
       {.kind = K::LaunchEnded},
       {.phase = Phase::Starting, .start = Run::Running, .engine_launched = true},
       {}},
      {"the launch the stop waited for ends",
       {.phase = Phase::Stopped, .start = Run::GivenUpLaunching},
       {.kind = K::LaunchEnded, .launched = true},
       {.phase = Phase::Stopped, .start = Run::GivenUp, .engine_launched = true},
       {}},
      {"the launch ends with a start to follow",
       {.phase = Phase::Starting, .start = Run::GivenUpLaunchingFollowed, .follow = "/b"},
       {.kind = K::LaunchEnded, .launched = true},
       {.phase = Phase::Starting,
        .start = Run::GivenUpFollowed,
        .follow = "/b",
        .engine_launched = true},
       {}},
      {"a launch outside any start ends",
       {.start = Run::LaunchingAlone},
       {.kind = K::LaunchEnded, .launched = true},
       {.engine_launched = true},
       {}},

      // The start's end.
      {"the first ready start starts the monitor",
       {.phase = Phase::Starting, .start = Run::Running},
       {.kind = K::Ready},
       {.phase = Phase::Starting, .start = Run::Running, .monitor_started = true},
       {{A::StartMonitor}}},
      {"a restart's ready start watches again, with the monitor it has",
       {.phase = Phase::Restarting, .start = Run::Running, .monitor_started = true},
       {.kind = K::Ready},
       {.phase = Phase::Watched, .start = Run::Running, .monitor_started = true},
       {}},
      {"a start ends: watched",
       {.phase = Phase::Starting, .start = Run::Running},
       {.kind = K::StartEnded},
       {.phase = Phase::Watched},
       {}},
      {"a restart that joined a start just before its end is watched",
       {.phase = Phase::Restarting, .start = Run::Running},
       {.kind = K::StartEnded},
       {.phase = Phase::Watched},
       {}},
      {"a given-up start ends: stopped",
       {.phase = Phase::Stopped, .start = Run::GivenUp},
       {.kind = K::StartEnded},
       {.phase = Phase::Stopped},
       {}},
      {"a given-up start ends: the start asked since runs",
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b"},
       {.kind = K::StartEnded},
       {.phase = Phase::Starting, .start = Run::Running},
       {{A::RunStart, "/b"}}},
      {"quitting: the start asked since does not run",
       {.phase = Phase::Starting, .start = Run::GivenUpFollowed, .follow = "/b", .quitting = true},
       {.kind = K::StartEnded},
       {.phase = Phase::Watched, .quitting = true},
       {}},
      {"quitting is remembered",
       {.phase = Phase::Watched},
       {.kind = K::Quit},
       {.phase = Phase::Watched, .quitting = true},
       {}},

      // The monitor.
      {"a watched engine is probed",
       {.phase = Phase::Watched, .failures = 3},
       {.kind = K::Tick},
       {.phase = Phase::Watched, .failures = 3},
       {{A::Probe}}},
      {"a start under way is probed too",
       {.phase = Phase::Starting, .start = Run::Running},
       {.kind = K::Tick},
       {.phase = Phase::Starting, .start = Run::Running},
       {{A::Probe}}},
      {"a stopped engine is not probed and its count starts over",
       {.phase = Phase::Stopped, .failures = 5},
       {.kind = K::Tick},
       {.phase = Phase::Stopped},
       {{A::Rest}}},
      {"a restarting engine is not probed",
       {.phase = Phase::Restarting, .start = Run::Running, .failures = 2},
       {.kind = K::Tick},
       {.phase = Phase::Restarting, .start = Run::Running},
       {{A::Rest}}},
      {"a failed probe counts",
       {.phase = Phase::Watched, .failures = 6},
       failed_probe(),
       {.phase = Phase::Watched, .failures = 7},
       {}},
      {"the eighth failure in a row restarts",
       {.phase = Phase::Watched, .failures = 7},
       failed_probe(),
       {.phase = Phase::Restarting},
       {{A::Restart}}},
      {"the eighth failure during a start restarts too",
       {.phase = Phase::Starting, .start = Run::Running, .failures = 7},
       failed_probe(),
       {.phase = Phase::Restarting, .start = Run::Running},
       {{A::Restart}}},
      {"a stop during the eighth probe cancels the restart",
       {.phase = Phase::Stopped, .failures = 7},
       failed_probe(),
       {.phase = Phase::Stopped},
       {}},
      {"a restart under way is not restarted again",
       {.phase = Phase::Restarting, .failures = 7},
       failed_probe(),
       {.phase = Phase::Restarting},
       {}},
      {"with a rule of one failure the first one restarts",
       {.phase = Phase::Watched},
       {.kind = K::ProbeFailed, .restart_after = 1},
       {.phase = Phase::Restarting},
       {{A::Restart}}},
      {"an answer starts the count over and watches the window",
       {.phase = Phase::Watched, .failures = 7},
       {.kind = K::ProbeAnswered},
       {.phase = Phase::Watched},
       {{A::WatchWindow}}},
  };
  // Tick probes in Watched and Starting, but rests in Stopped and Restarting and zeroes failures
  // there. ProbeFailed counts one more, and on reaching restart_after moves to Restarting with the
  // count zeroed and emits Restart. In Stopped or Restarting, a failure restarts nothing and
  // leaves the count at zero. ProbeAnswered zeroes the count and emits WatchWindow. A Ready with
  // no monitor yet emits StartMonitor, while a restart's Ready returns to Watched.
  for (const auto& row : rows) {
    // StartEnded closes the run: Starting or Restarting becomes Watched, and a plain given-up run
    // stays Stopped. A queued follow workspace gets RunStart, unless Quit has recorded quitting;
    // then the follow is dropped and the phase is Watched.
    auto step = m::step(row.before, row.event);
    // The rendered text gives a readable view of both states when they differ, and the next check
    // compares them with State's own equality.
    EXPECT_EQ(text(step.state), text(row.after)) << row.what;
    EXPECT_TRUE(step.state == row.after) << row.what;
    // Actions are compared as text, so kind, workspace and order all count.
    EXPECT_EQ(text(step.actions), text(row.actions)) << row.what;
  }
}
