#pragma once
// Stand-ins for the scheduled task and the elevation prompt that start the real helper (the rig's
// copy of the program) unelevated, so every step of both routes runs: the request file, the
// helper's checks and engine, the answer in status.json.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "elevated/routes.h"
#include "support/elevated_rig.h"

namespace norvu_test {

// "/query" succeeds while registered; "/run" starts `<program> --engine-task` unless it is set to
// fail or to do nothing.
class FakeTaskScheduler final : public norvu_lib::elevated::TaskScheduler {
 public:
  explicit FakeTaskScheduler(const ElevatedRig& rig) : rig_(rig) {}
  ~FakeTaskScheduler() override;

  bool registered = true;
  bool run_fails = false;
  bool run_starts_nothing = false;
  // Runs before the helper starts (to plant files or age the request).
  std::function<void()> before_start;

  bool run_schtasks(const std::string& a1, const std::string& a2, const std::string& a3) override;
  std::vector<std::vector<std::string>> calls() const;
  // The helper of the last run, while it is ours.
  norvu_lib::platform::Child* helper() {
    return helpers_.empty() ? nullptr : helpers_.back().get();
  }

 private:
  const ElevatedRig& rig_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::unique_ptr<norvu_lib::platform::Child>> helpers_;
};

// Reads the parameter text as the system would (the switch, a space, the quoted path) and starts
// `<program> --elevated-sidecar <path>`; or refuses with a system error code.
class FakePrompt final : public norvu_lib::elevated::ElevationPrompt {
 public:
  explicit FakePrompt(const ElevatedRig& rig) : rig_(rig) {}

  std::optional<uint32_t> refuse;
  std::vector<std::pair<std::filesystem::path, std::string>> calls;

  Outcome run_elevated(const std::filesystem::path& program,
                       const std::string& parameters) override;

 private:
  const ElevatedRig& rig_;
};

}  // namespace norvu_test
