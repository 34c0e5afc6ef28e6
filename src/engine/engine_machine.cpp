#include "engine/engine_machine.h"

#include <utility>

namespace norvu_lib::sidecar::machine {

namespace {

using K = Event::Kind;
using A = Action::Kind;

Action act(A kind, std::string workspace = {}) {
  return Action{kind, std::move(workspace)};
}

// A start request once the phase has been decided: only one start runs at a time, since a second
// one would find the first one's engine on the port and kill it in its clean-up.
Step request(State s, std::string workspace) {
  switch (s.start) {
    case StartRun::None:
    case StartRun::LaunchingAlone:
      s.start = StartRun::Running;
      return {std::move(s), {act(A::RunStart, std::move(workspace))}};
    case StartRun::Running:
    case StartRun::Launching:
      return {std::move(s), {act(A::ReportJoined)}};
    case StartRun::GivenUp:
      // The given-up start brings no engine: this one follows it, with the first such request's
      // workspace, as a joined request's is the first's.
      s.start = StartRun::GivenUpFollowed;
      s.follow = std::move(workspace);
      return {std::move(s), {act(A::ReportFollows)}};
    case StartRun::GivenUpLaunching:
      s.start = StartRun::GivenUpLaunchingFollowed;
      s.follow = std::move(workspace);
      return {std::move(s), {act(A::ReportFollows)}};
    case StartRun::GivenUpFollowed:
    case StartRun::GivenUpLaunchingFollowed:
      return {std::move(s), {act(A::ReportFollows)}};
  }
  return {std::move(s), {}};
}

bool quiet(EngineState phase) {
  return phase == EngineState::Stopped || phase == EngineState::Restarting;
}

}  // namespace

bool given_up(StartRun start) {
  return start == StartRun::GivenUp || start == StartRun::GivenUpLaunching ||
         start == StartRun::GivenUpFollowed || start == StartRun::GivenUpLaunchingFollowed;
}

bool launching(StartRun start) {
  return start == StartRun::Launching || start == StartRun::GivenUpLaunching ||
         start == StartRun::GivenUpLaunchingFollowed || start == StartRun::LaunchingAlone;
}

Step step(State s, const Event& e) {
  switch (e.kind) {
    case K::StartRequested:
      // A stopped engine is watched again once this start (or the one it joins) ends; a restart
      // under way stays one.
      if (s.phase != EngineState::Restarting) s.phase = EngineState::Starting;
      return request(std::move(s), e.workspace);

    case K::RestartRequested:
      // A stop (or another start) between the monitor's decision and its request wins.
      if (s.phase != EngineState::Restarting) return {std::move(s), {act(A::DropRestart)}};
      return request(std::move(s), e.workspace);

    case K::RestartWithoutWorkspace:
      if (s.phase == EngineState::Restarting) s.phase = EngineState::Watched;
      return {std::move(s), {}};

    case K::StopRequested: {
      s.phase = EngineState::Stopped;
      switch (s.start) {
        case StartRun::Running:
        case StartRun::GivenUpFollowed:
          s.start = StartRun::GivenUp;
          break;
        case StartRun::Launching:
        case StartRun::GivenUpLaunchingFollowed:
          s.start = StartRun::GivenUpLaunching;
          break;
        default:
          break;
      }
      s.follow.clear();
      std::vector<Action> actions;
      if (launching(s.start)) actions.push_back(act(A::AwaitLaunch));
      actions.push_back(act(A::StopEngine));
      return {std::move(s), std::move(actions)};
    }

    case K::LaunchBegins:
      if (given_up(s.start)) return {std::move(s), {act(A::RefuseLaunch)}};
      s.start = s.start == StartRun::None ? StartRun::LaunchingAlone : StartRun::Launching;
      return {std::move(s), {act(A::Launch)}};

    case K::LaunchEnded:
      if (e.launched) s.engine_launched = true;
      if (e.downloading) s.helper_downloading = true;
      switch (s.start) {
        case StartRun::Launching:
          s.start = StartRun::Running;
          break;
        case StartRun::GivenUpLaunching:
          s.start = StartRun::GivenUp;
          break;
        case StartRun::GivenUpLaunchingFollowed:
          s.start = StartRun::GivenUpFollowed;
          break;
        case StartRun::LaunchingAlone:
          s.start = StartRun::None;
          break;
        default:
          break;
      }
      return {std::move(s), {}};

    case K::Ready: {
      if (s.phase == EngineState::Restarting) s.phase = EngineState::Watched;
      if (s.monitor_started) return {std::move(s), {}};
      s.monitor_started = true;
      return {std::move(s), {act(A::StartMonitor)}};
    }

    case K::StartEnded:
      if (s.start == StartRun::GivenUpFollowed && !s.quitting) {
        s.start = StartRun::Running;
        std::string workspace = std::exchange(s.follow, {});
        return {std::move(s), {act(A::RunStart, std::move(workspace))}};
      }
      // A monitor restart that joined this start just before its end would otherwise stay
      // Restarting for good, and the monitor would never probe again.
      if (s.phase == EngineState::Starting || s.phase == EngineState::Restarting) {
        s.phase = EngineState::Watched;
      }
      s.start = StartRun::None;
      s.follow.clear();
      return {std::move(s), {}};

    case K::Tick:
      if (quiet(s.phase)) {
        s.failures = 0;
        return {std::move(s), {act(A::Rest)}};
      }
      return {std::move(s), {act(A::Probe)}};

    case K::ProbeAnswered:
      s.failures = 0;
      return {std::move(s), {act(A::WatchWindow)}};

    case K::ProbeFailed:
      if (s.failures < e.restart_after - 1) {
        ++s.failures;
        return {std::move(s), {}};
      }
      s.failures = 0;
      // The stop (or a restart already under way) came while the probe ran.
      if (quiet(s.phase)) return {std::move(s), {}};
      s.phase = EngineState::Restarting;
      return {std::move(s), {act(A::Restart)}};

    case K::Quit:
      s.quitting = true;
      return {std::move(s), {}};
  }
  return {std::move(s), {}};
}

}  // namespace norvu_lib::sidecar::machine
