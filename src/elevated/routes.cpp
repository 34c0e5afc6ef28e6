/*
 * Runs the launcher's two elevated routes through injected services. Each route writes a request
 * with the launch secret into the exchange folder, starts the helper and deletes the request on
 * every failure path. via_task checks that a per-user task exists, clears the old status.json,
 * writes request.json, runs the task and polls until an answer naming this launcher's pid arrives
 * or answer_limit passes. via_prompt writes request-<pid>.json and starts this program elevated on
 * it. It then hands back the helper's process without waiting for an answer.
 */
#include "elevated/routes.h"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/utf8.h"
#include "elevated/elevated.h"
#include "elevated/exchange.h"

namespace norvu_lib::elevated {

namespace {

using sidecar::RouteAnswer;
using Kind = sidecar::RouteAnswer::Kind;

// The helper pointer stays empty; only via_prompt's success fills it.
RouteAnswer answer(Kind kind, std::string error = {}) {
  RouteAnswer a;
  a.kind = kind;
  a.error = std::move(error);
  return a;
}

// Errors are ignored, so a missing file is fine.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

// The user "builder" gives \norvu\Engine-builder.
std::string task_name(const std::string& user) {
  return "\\norvu\\Engine-" + user;
}

// The quotes keep a path containing spaces as one parameter.
std::string prompt_parameters(const fs::path& request) {
  return fmt::format("{} \"{}\"", kPromptSwitch, request.string());
}

ElevatedRoutes::ElevatedRoutes(platform::Paths& paths, platform::Environment& env,
                               RoutesConfig config)
    : paths_(paths), env_(env), config_(std::move(config)) {}

uint32_t ElevatedRoutes::own_pid() const {
  // Tests can set own_pid to stand for another launcher.
  return config_.own_pid ? config_.own_pid() : static_cast<uint32_t>(::getpid());
}

RouteAnswer ElevatedRoutes::via_task(const std::string& workspace, bool download,
                                     const std::string& launch_secret) {
  if (!config_.tasks) return answer(Kind::NotAvailable);
  auto user = env_.get("USERNAME");
  // With no usable user name there is no task name, so this route is treated as absent, not
  // failed.
  if (!user || user->empty() || !valid_utf8(*user)) return answer(Kind::NotAvailable);
  const std::string name = task_name(*user);
  // The query runs before anything is written, so an unregistered task leaves no secret on disk.
  if (!config_.tasks->run_schtasks("/query", "/tn", name)) {
    log::info(log::kElevated, "[SIDECAR] engine task {} not registered", name);
    return answer(Kind::NotAvailable);
  }
  auto dir = engine_dir(paths_);
  if (!dir) return answer(Kind::Failed, dir.error());
  // An answer left by an earlier run can never be taken for this one.
  remove_quietly(*dir / kStatusFile);
  const fs::path request = *dir / kTaskRequestFile;
  // Read once so that the request and the answer match use the same pid.
  const uint32_t pid = own_pid();
  if (auto st = write_engine_request(request, workspace, download, pid, launch_secret); !st) {
    remove_quietly(request);
    return answer(Kind::Failed, st.error());
  }
  if (!config_.tasks->run_schtasks("/run", "/tn", name)) {
    remove_quietly(request);
    return answer(Kind::Failed, fmt::format("schtasks /run {} failed", name));
  }
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    // Truncation to whole seconds means a 60 s limit gives up only after 60 full seconds. Because
    // the check comes before the read, a zero limit fails at once.
    if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                         begin) >= config_.answer_limit) {
      // No helper took it: the secret must not stay on disk.
      remove_quietly(request);
      return answer(Kind::Failed, "engine task did not answer");
    }
    auto status = read_engine_status(paths_);
    // Answers naming another pid are ignored and polling goes on.
    if (status && status->parent_pid == pid) {
      // Only "started" succeeds; a "rejected" or "failed" answer becomes a failure carrying its
      // state and detail.
      if (status->state == kStarted) {
        log::info(log::kElevated, "[SIDECAR] elevated engine started via task {}", name);
        return answer(Kind::Started);
      }
      remove_quietly(request);
      return answer(Kind::Failed, fmt::format("engine task {}: {}", status->state, status->detail));
    }
    std::this_thread::sleep_for(config_.answer_poll);
  }
}

RouteAnswer ElevatedRoutes::via_prompt(const std::string& workspace, bool download,
                                       const std::string& launch_secret) {
  if (!config_.prompt) return answer(Kind::NotAvailable);
  auto dir = engine_dir(paths_);
  if (!dir) return answer(Kind::Failed, dir.error());
  const uint32_t pid = own_pid();
  // The name carries the pid, so launchers with different pids never overwrite each other's prompt
  // request.
  const fs::path request = *dir / prompt_request_name(pid);
  if (auto st = write_engine_request(request, workspace, download, pid, launch_secret); !st) {
    remove_quietly(request);
    return answer(Kind::Failed, st.error());
  }
  auto exe = paths_.own_executable();
  if (!exe) {
    remove_quietly(request);
    return answer(Kind::Failed, exe.error());
  }
  auto outcome = config_.prompt->run_elevated(*exe, prompt_parameters(request));
  if (outcome.helper) {
    log::info(log::kElevated, "[SIDECAR] elevated helper started (UAC)");
    RouteAnswer started = answer(Kind::Started);
    started.helper = std::move(outcome.helper);
    return started;
  }
  remove_quietly(request);
  // 1223 means the user declined the prompt, which is reported as Declined rather than Failed.
  if (outcome.error == kErrorCancelled) return answer(Kind::Declined);
  return answer(Kind::Failed, fmt::format("ShellExecuteExW failed: {}", outcome.error));
}

}  // namespace norvu_lib::elevated
