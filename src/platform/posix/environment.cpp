#include "platform/environment.h"

#include <mutex>

namespace norvu_lib::platform {

namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& vars() {
  static std::map<std::string, std::string> v;
  return v;
}
}  // namespace

void Environment::capture(char** envp) {
  std::lock_guard lock(mu());
  vars().clear();
  for (char** e = envp; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars()[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
}

std::optional<std::string> Environment::get(const std::string& name) {
  std::lock_guard lock(mu());
  auto it = vars().find(name);
  if (it == vars().end()) return std::nullopt;
  return it->second;
}

void Environment::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu());
  vars()[name] = value;
}

void Environment::unset(const std::string& name) {
  std::lock_guard lock(mu());
  vars().erase(name);
}

std::map<std::string, std::string> Environment::snapshot() {
  std::lock_guard lock(mu());
  return vars();
}

std::vector<std::string> Environment::to_envp(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace norvu_lib::platform
