// The bridge service for the Claude Code agent. The bridge runs natively: each script that would
// run inside WSL runs in the local bash, so "~" is the user's real home.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "assist/assist.h"
#include "assist/children.h"
#include "common/files.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/os.h"
#include "sidecar/sidecar.h"

namespace norvu_lib::assist {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBridgeDir = "~/.norvu/bridge";
constexpr const char* kBridgeFiles[] = {"bridge.mjs", "package.json", "package-lock.json",
                                        "start-bridge.sh"};
constexpr const char* kProbePrefix = "source ~/.nvm/nvm.sh 2>/dev/null; ";
constexpr int kHealthSeconds = 20;
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

Json launch_result(bool success, std::string message) {
  Json out = Json::object();
  out["success"] = success;
  out["port"] = kBridgePort;
  out["message"] = std::move(message);
  return out;
}

Json status_result(bool running) {
  Json out = Json::object();
  out["running"] = running;
  out["port"] = kBridgePort;
  return out;
}

// One bash run of a script: "-c", or "-lc" for a login shell.
Result<platform::RunOutcome> bash(const std::string& script, bool login,
                                  std::chrono::milliseconds timeout,
                                  std::optional<std::string> input = std::nullopt) {
  ChildRun run;
  run.program = "bash";
  run.args = {login ? "-lc" : "-c", script};
  run.timeout = timeout;
  if (input) {
    run.input = std::move(input);
    run.capture_out = false;
  }
  return run_child(run);
}

std::string text(const std::string& bytes) {
  return lossy_utf8(bytes);
}

// The deploy phase; the error is the text that goes after "Deploy failed: ".
Result<std::string> deploy(const BridgeSetup& setup) {
  auto resources = setup.resources_dir();
  if (!resources) return make_error(fmt::format("Resources dir not found: {}", resources.error()));
  const fs::path source = *resources / "claude-bridge";
  std::error_code ec;
  (void)fs::status(source / "bridge.mjs", ec);
  if (ec) {
    return make_error(fmt::format(
        "Bridge files not bundled in {}. Build 에 claude-bridge 번들 필요.", source.string()));
  }

  auto mkdir = bash(fmt::format("mkdir -p {}", kBridgeDir), false, setup.step_timeout);
  if (!mkdir) return make_error(fmt::format("WSL mkdir failed: {}", mkdir.error()));
  if (mkdir->timed_out) {
    return make_error(fmt::format("WSL mkdir failed: {}", timed_out_text(setup.step_timeout)));
  }
  if (mkdir->wait_error) return make_error(fmt::format("WSL wait failed: {}", *mkdir->wait_error));
  if (mkdir->status.shell_code() != 0) {
    return make_error(fmt::format("WSL mkdir failed: {}", text(mkdir->err)));
  }

  for (const char* name : kBridgeFiles) {
    const fs::path file = source / name;
    (void)fs::status(file, ec);
    if (ec) continue;
    auto bytes = read_file(file, kMaxFileBytes);
    if (!bytes) return make_error(fmt::format("Read {} failed: {}", name, bytes.error()));
    auto copy = bash(fmt::format("cat > {}/{}", kBridgeDir, name), false, setup.step_timeout,
                     std::move(*bytes));
    if (!copy) return make_error(fmt::format("WSL copy {} failed: {}", name, copy.error()));
    if (copy->input_error) {
      return make_error(fmt::format("Write {} to WSL failed: {}", name, *copy->input_error));
    }
    if (copy->timed_out) {
      return make_error(
          fmt::format("WSL copy {} failed: {}", name, timed_out_text(setup.step_timeout)));
    }
    if (copy->wait_error) return make_error(fmt::format("WSL wait failed: {}", *copy->wait_error));
    if (copy->status.shell_code() != 0) {
      return make_error(fmt::format("WSL copy {} failed: {}", name, text(copy->err)));
    }
  }

  // Its outcome changes nothing: a start script that is not executable still runs through bash.
  (void)bash(fmt::format("chmod +x {}/start-bridge.sh", kBridgeDir), false, setup.step_timeout);
  return std::string(kBridgeDir);
}

// The start phase; the error is the text that goes after "Launch failed: ".
Status start(const BridgeSetup& setup, const std::string& dir) {
  auto run = bash(fmt::format("cd {} && bash start-bridge.sh {}", dir, kBridgePort), true,
                  setup.start_timeout);
  if (!run) return make_error(fmt::format("WSL bridge spawn failed: {}", run.error()));
  const std::string out = text(run->out);
  const std::string err = text(run->err);
  log::info(log::kAssist, "Bridge launch stdout: {}", out);
  if (!err.empty()) log::warn(log::kAssist, "Bridge launch stderr: {}", err);
  if (run->timed_out) {
    // The script has to start the bridge in the background, away from its output streams, and
    // return; one that does not is ended with everything in its process group.
    return make_error(fmt::format(
        "start-bridge.sh (WSL) {} (it must start the bridge in the background, with its output "
        "streams closed, and return): {}{}",
        timed_out_text(setup.start_timeout), out, err));
  }
  if (run->wait_error)
    return make_error(fmt::format("WSL bridge spawn failed: {}", *run->wait_error));
  if (run->status.shell_code() != 0) {
    return make_error(fmt::format("start-bridge.sh (WSL) failed (exit {}): {}{}",
                                  run->status.shell_code(), out, err));
  }
  return {};
}

// One version probe: available when it ran, exited with 0 and printed something besides blanks.
std::optional<std::string> probe_version(const BridgeSetup& setup, const char* tool) {
  auto run = bash(fmt::format("{}{} --version 2>/dev/null", kProbePrefix, tool), false,
                  setup.probe_timeout);
  if (!run || run->timed_out || run->wait_error || run->status.shell_code() != 0)
    return std::nullopt;
  std::string version = std::string(trim_white_space(text(run->out)));
  if (version.empty()) return std::nullopt;
  return version;
}

}  // namespace

bool bridge_alive() {
  return platform::os().net->can_connect(kBridgePort, std::chrono::milliseconds(500));
}

BridgeSetup program_bridge_setup() {
  BridgeSetup s;
  s.resources_dir = [] { return sidecar::resources_dir(*platform::os().paths); };
  s.alive = [] { return bridge_alive(); };
  s.clock = &sidecar::real_clock();
  return s;
}

Json bridge_launch_with(const BridgeSetup& setup) {
  if (setup.alive()) return launch_result(true, "Bridge already running");
  auto dir = deploy(setup);
  if (!dir) return launch_result(false, fmt::format("Deploy failed: {}", dir.error()));
  if (auto st = start(setup, *dir); !st) {
    return launch_result(false, fmt::format("Launch failed: {}", st.error()));
  }
  sidecar::Clock& clock = *setup.clock;
  const auto began = clock.now();
  while (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - began).count() <
         kHealthSeconds) {
    if (setup.alive()) {
      return launch_result(true, fmt::format("Bridge running on port {}", kBridgePort));
    }
    clock.sleep(milliseconds(500));
  }
  return launch_result(false,
                       fmt::format("Health check failed: Bridge not ready after {}s on port {}",
                                   kHealthSeconds, kBridgePort));
}

// The listeners of the port are found once, in /proc: on Linux the bridge shares the host, so
// the separate kill inside WSL has nothing left to find. Only listening sockets count, so a
// client of the bridge (our own web view among them) is never ended, nor is our own process.
Json bridge_stop_with(const BridgeSetup& setup) {
  for (uint32_t pid : platform::os().proc->port_listeners(kBridgePort)) {
    log::info(log::kAssist, "Killing bridge PID={} on port {}", pid, kBridgePort);
    platform::os().proc->kill_process(pid);
  }
  setup.clock->sleep(milliseconds(500));
  return status_result(setup.alive());
}

Json bridge_check_prerequisites_with(const BridgeSetup& setup) {
  auto node = probe_version(setup, "node");
  auto claude = probe_version(setup, "claude");
  const bool ready = node && claude;
  std::string message;
  if (ready) {
    message = fmt::format("Node {} + Claude Code {} — ready", *node, *claude);
  } else {
    std::string missing;
    if (!node) missing = "Node.js";
    if (!claude) missing += missing.empty() ? "Claude Code CLI" : ", Claude Code CLI";
    message = fmt::format("Missing: {}", missing);
  }
  Json out = Json::object();
  out["node_available"] = node.has_value();
  out["node_version"] = node.value_or("");
  out["claude_available"] = claude.has_value();
  out["claude_version"] = claude.value_or("");
  out["ready"] = ready;
  out["message"] = message;
  return out;
}

Result<Json> bridge_launch(App&) {
  return bridge_launch_with(program_bridge_setup());
}
Result<Json> bridge_stop(App&) {
  return bridge_stop_with(program_bridge_setup());
}
Result<Json> bridge_check_prerequisites(App&) {
  return bridge_check_prerequisites_with(program_bridge_setup());
}

}  // namespace norvu_lib::assist
