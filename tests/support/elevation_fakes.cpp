/*
 * Test doubles for the two elevation routes. Each records its calls and, instead of elevating,
 * starts the rig's copy of the program through ElevatedRig::run, so the helpers carry the rig's
 * marker.
 */
#include "support/elevation_fakes.h"

#include <stdexcept>

#include "elevated/elevated.h"

namespace norvu_test {

namespace el = norvu_lib::elevated;

FakeTaskScheduler::~FakeTaskScheduler() {
  // Helpers started by /run are killed here; the result of kill is ignored.
  for (auto& h : helpers_) (void)h->kill();
}

bool FakeTaskScheduler::run_schtasks(const std::string& a1, const std::string& a2,
                                     const std::string& a3) {
  {
    // The mutex guards only the call log, which calls() may read from another thread.
    std::lock_guard lock(mu_);
    calls_.push_back({a1, a2, a3});
  }
  if (a1 == "/query") return registered;
  if (a1 != "/run" || run_fails) return false;
  if (run_starts_nothing) return true;
  if (before_start) before_start();
  // The task's action: the program with its switch, further arguments ignored by the helper.
  helpers_.push_back(rig_.run({std::string(el::kTaskSwitch), "--from-task"}));
  return true;
}

std::vector<std::vector<std::string>> FakeTaskScheduler::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

el::ElevationPrompt::Outcome FakePrompt::run_elevated(const std::filesystem::path& program,
                                                      const std::string& parameters) {
  calls.emplace_back(program, parameters);
  if (refuse) return {nullptr, *refuse};
  const std::string head = std::string(el::kPromptSwitch) + " \"";
  // For `<switch> "/tmp/r.json"` the path becomes /tmp/r.json. Text without the leading switch and
  // quote, or without a closing quote, is refused with 87.
  if (parameters.rfind(head, 0) != 0 || parameters.size() < head.size() + 1 ||
      parameters.back() != '"') {
    return {nullptr, 87};  // the system's "the parameter is incorrect"
  }
  std::string path = parameters.substr(head.size(), parameters.size() - head.size() - 1);
  return {rig_.run({std::string(el::kPromptSwitch), path}), 0};
}

}  // namespace norvu_test
