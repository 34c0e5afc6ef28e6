#pragma once
// The two elevated routes of an engine start. The launcher writes a request into the exchange
// folder and starts a copy of itself as the elevated helper:
//   scheduled task  a task registered for the user runs the program with --engine-task; the
//                   launcher waits up to 60 s for status.json naming its own pid
//   prompt          the system's elevation prompt runs the program with
//                   --elevated-sidecar "<request file>"; the launcher keeps the helper's process
//                   and does not wait for its answer
// A request names the launcher's secret, so whenever a route fails the launcher deletes it.
//
// Neither service exists on this system: the program's routes answer "not available" and the
// engine starts as a plain child. Tests give the routes services that start the real helper
// unelevated.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/routes.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace norvu_lib::elevated {

namespace fs = std::filesystem;

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // The scheduler's tool with exactly these three arguments ("/query" or "/run", "/tn", the
  // task's name); true only when it ran and succeeded.
  virtual bool run_schtasks(const std::string& a1, const std::string& a2,
                            const std::string& a3) = 0;
};

// The system's answer when the user declines the prompt.
inline constexpr uint32_t kErrorCancelled = 1223;

class ElevationPrompt {
 public:
  struct Outcome {
    std::unique_ptr<platform::Child> helper;  // started
    uint32_t error = 0;                       // otherwise the system's error code
  };
  virtual ~ElevationPrompt() = default;
  // Starts `program` elevated with the parameter text, hidden.
  virtual Outcome run_elevated(const fs::path& program, const std::string& parameters) = 0;
};

struct RoutesConfig {
  TaskScheduler* tasks = nullptr;     // none: no scheduled task on this system
  ElevationPrompt* prompt = nullptr;  // none: no elevation prompt on this system
  // The launcher's pid as its request names it and its answer must name it. None: this process.
  std::function<uint32_t()> own_pid;
  std::chrono::seconds answer_limit{60};  // whole seconds
  std::chrono::milliseconds answer_poll{100};
};

// On Linux neither service exists, so only tests reach this protocol.
class ElevatedRoutes final : public sidecar::ElevationRoutes {
 public:
  // `paths` finds the exchange folder and the program; `env` names the user of the task.
  ElevatedRoutes(platform::Paths& paths, platform::Environment& env, RoutesConfig config = {});
  sidecar::RouteAnswer via_task(const std::string& workspace, bool download,
                                const std::string& launch_secret) override;
  sidecar::RouteAnswer via_prompt(const std::string& workspace, bool download,
                                  const std::string& launch_secret) override;

 private:
  uint32_t own_pid() const;

  platform::Paths& paths_;
  platform::Environment& env_;
  RoutesConfig config_;
};

// The scheduled task of a user: "\norvu\Engine-<user name>".
std::string task_name(const std::string& user);
// The prompt's parameter text for a request file: --elevated-sidecar "<path>".
std::string prompt_parameters(const fs::path& request);

}  // namespace norvu_lib::elevated
