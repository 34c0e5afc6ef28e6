// The bridge service for the Claude Code agent. The bridge runs natively: each script that would
// run inside WSL runs in the local bash, so "~" is the user's real home.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "assist/assist.h"
#include "assist/children.h"
#include "common/files.h"
#include "common/log.h"
#include "common/utf8.h"
#include "engine/sidecar.h"
#include "platform/os.h"
#include "platform/resources_layout.h"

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
Result<platform::RunOutcome> bash(const platform::OsServices& os, const std::string& script,
                                  bool login, std::chrono::milliseconds timeout,
                                  std::optional<std::string> input = std::nullopt,
                                  std::map<std::string, std::string> extra_env = {}) {
  ChildRun run;
  run.program = "bash";
  run.args = {login ? "-lc" : "-c", script};
  run.timeout = timeout;
  run.extra_env = std::move(extra_env);
  if (input) {
    run.input = std::move(input);
    run.capture_out = false;
  }
  return run_child(os, run);
}

std::string text(const std::string& bytes) {
  return lossy_utf8(bytes);
}

// The deploy phase; the error is the text that goes after "Deploy failed: ".
Result<std::string> deploy(const BridgeSetup& setup) {
  auto resources = setup.resources_dir();
  if (!resources) return make_error(fmt::format("Resources dir not found: {}", resources.error()));
  const fs::path source = *resources / layout::kAssistantBridgeFolder;
  std::error_code ec;
  (void)fs::status(source / "bridge.mjs", ec);
  if (ec) {
    return make_error(fmt::format(
        "Bridge files not bundled in {}. Build 에 claude-bridge 번들 필요.", source.string()));
  }

  auto mkdir = bash(setup.os, fmt::format("mkdir -p {}", kBridgeDir), false, setup.step_timeout);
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
    auto copy = bash(setup.os, fmt::format("cat > {}/{}", kBridgeDir, name), false,
                     setup.step_timeout, std::move(*bytes));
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
  (void)bash(setup.os, fmt::format("chmod +x {}/start-bridge.sh", kBridgeDir), false,
             setup.step_timeout);
  return std::string(kBridgeDir);
}

// The start phase; the error is the text that goes after "Launch failed: ".
Status start(const BridgeSetup& setup, const std::string& dir) {
  // The bridge answers only requests that carry the launch secret. It travels in the environment,
  // which only this user can read; a command line is open to every account.
  auto run =
      bash(setup.os, fmt::format("cd {} && bash start-bridge.sh {}", dir, kBridgePort), true,
           setup.start_timeout, std::nullopt, {{"NORVU_LAUNCH_SECRET", setup.launch_secret}});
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
  auto run = bash(setup.os, fmt::format("{}{} --version 2>/dev/null", kProbePrefix, tool), false,
                  setup.probe_timeout);
  if (!run || run->timed_out || run->wait_error || run->status.shell_code() != 0)
    return std::nullopt;
  std::string version = std::string(trim_white_space(text(run->out)));
  if (version.empty()) return std::nullopt;
  return version;
}

bool tcp_probe(platform::Net& net) {
  return net.can_connect(kBridgePort, std::chrono::milliseconds(500));
}

// GET /health with this run's secret.
BridgeAnswer ask_health(platform::Net& net, const std::string& secret) {
  using std::chrono::milliseconds;
  auto conn = net.connect(kBridgePort, milliseconds(500), milliseconds(3000));
  if (!conn) return BridgeAnswer::Unknown;
  const std::string request = fmt::format(
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Connection: close\r\n\r\n",
      kBridgePort, secret);
  if (!(*conn)->write_all(request)) return BridgeAnswer::Unknown;
  const std::string head = (*conn)->read_to_end(milliseconds(1000), 64 * 1024).data;
  auto status = [&](std::string_view code) {
    return head.rfind(fmt::format("HTTP/1.1 {} ", code), 0) == 0 ||
           head.rfind(fmt::format("HTTP/1.0 {} ", code), 0) == 0;
  };
  if (status("200")) return BridgeAnswer::Ours;
  if (status("401")) return BridgeAnswer::Refused;
  return BridgeAnswer::Unknown;
}

// Ends the port's listeners that run as this user; another user's are left alone (as root we
// could end them, but they are not ours to end).
void kill_own_listeners(platform::Processes& proc) {
  const uint32_t me = proc.own_user();
  for (uint32_t pid : proc.port_listeners(kBridgePort)) {
    auto uid = proc.process_user(pid);
    if (!uid || *uid != me) {
      log::info(log::kAssist, "Leaving process PID={} on port {} alone: it runs as user {}", pid,
                kBridgePort, uid ? proc.user_name(*uid) : std::string("unknown"));
      continue;
    }
    log::info(log::kAssist, "Killing bridge PID={} on port {}", pid, kBridgePort);
    proc.kill_process(pid);
  }
}

std::string held_by(const std::string& who) {
  return fmt::format("Port {} is held by another user's program ({})", kBridgePort, who);
}

}  // namespace

std::optional<std::string> foreign_bridge_listener(platform::Processes& proc) {
  const uint32_t me = proc.own_user();
  for (const auto& socket : proc.listening_sockets(kBridgePort)) {
    if (socket.uid == me) continue;
    std::string pid = "unknown";
    std::string user = proc.user_name(socket.uid);
    for (uint32_t holder : socket.holders) {
      auto uid = proc.process_user(holder);
      if (uid && *uid == me) continue;
      pid = std::to_string(holder);
      if (uid) user = proc.user_name(*uid);
      break;
    }
    return fmt::format("pid {}, user {}", pid, user);
  }
  return std::nullopt;
}

bool bridge_alive(const platform::OsServices& os) {
  return tcp_probe(*os.net) && !foreign_bridge_listener(*os.proc);
}

BridgeSetup program_bridge_setup(const platform::OsServices& os, std::string launch_secret) {
  BridgeSetup s;
  s.os = os;
  s.launch_secret = std::move(launch_secret);
  s.resources_dir = [paths = os.paths] { return platform::resources_dir(*paths); };
  s.alive = [net = os.net] { return tcp_probe(*net); };
  s.foreign_listener = [proc = os.proc] { return foreign_bridge_listener(*proc); };
  s.answer = [net = os.net, secret = s.launch_secret] { return ask_health(*net, secret); };
  s.clock = &platform::real_clock();
  return s;
}

Json bridge_launch_with(const BridgeSetup& setup) {
  platform::Clock& clock = *setup.clock;
  if (setup.alive()) {
    // The pages will send the secret to whatever listens here: never to another user.
    if (auto who = setup.foreign_listener()) {
      return launch_result(false, fmt::format("Launch failed: {}", held_by(*who)));
    }
    if (setup.answer() != BridgeAnswer::Refused)
      return launch_result(true, "Bridge already running");
    // A bridge of an earlier run of the program: it knows another secret and would refuse every
    // page of this one. It makes way for a new one.
    kill_own_listeners(*setup.os.proc);
    const auto asked = clock.now();
    while (setup.alive()) {
      if (clock.now() - asked >= std::chrono::seconds(5)) {
        return launch_result(
            false, fmt::format("Launch failed: the bridge of an earlier run on port {} did not end",
                               kBridgePort));
      }
      clock.sleep(milliseconds(100));
    }
  }
  auto dir = deploy(setup);
  if (!dir) return launch_result(false, fmt::format("Deploy failed: {}", dir.error()));
  if (auto st = start(setup, *dir); !st) {
    return launch_result(false, fmt::format("Launch failed: {}", st.error()));
  }
  const auto began = clock.now();
  while (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - began).count() <
         kHealthSeconds) {
    if (setup.alive()) {
      if (auto who = setup.foreign_listener()) {
        return launch_result(false, fmt::format("Launch failed: {}", held_by(*who)));
      }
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
// client of the bridge (our own web view among them) is never ended, nor is our own process, nor
// another user's program.
Json bridge_stop_with(const BridgeSetup& setup) {
  kill_own_listeners(*setup.os.proc);
  setup.clock->sleep(milliseconds(500));
  return status_result(setup.alive() && !setup.foreign_listener());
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

Result<Json> bridge_launch(App& app) {
  return bridge_launch_with(program_bridge_setup(app.os(), app.engine().launch_secret()));
}
Result<Json> bridge_stop(App& app) {
  return bridge_stop_with(program_bridge_setup(app.os(), app.engine().launch_secret()));
}
Result<Json> bridge_check_prerequisites(App& app) {
  return bridge_check_prerequisites_with(
      program_bridge_setup(app.os(), app.engine().launch_secret()));
}

}  // namespace norvu_lib::assist
