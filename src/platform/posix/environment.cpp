#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

ProcessEnvironment::ProcessEnvironment(char** envp) {
  for (char** e = envp; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars_[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
}

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void ProcessEnvironment::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  vars_[name] = value;
}

void ProcessEnvironment::unset(const std::string& name) {
  std::lock_guard lock(mu_);
  vars_.erase(name);
}

std::map<std::string, std::string> ProcessEnvironment::snapshot() const {
  std::lock_guard lock(mu_);
  return vars_;
}

OsServices process_services(char** envp) {
  // Never destroyed: detached threads may use them while the process exits.
  static OsServices* services = [envp] {
    auto* env = new ProcessEnvironment(envp);
    auto* s = new OsServices();
    s->env = env;
    s->net = new LoopbackNet();
    s->proc = new ProcFs();
    s->spawn = new PosixSpawner();
    s->paths = new XdgPaths(*env);
    s->info = new PosixSystemInfo(*env);
    s->random = new SystemRandom();
    return s;
  }();
  return *services;
}

}  // namespace norvu_lib::platform::posix
