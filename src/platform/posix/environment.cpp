#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

std::map<std::string, std::string> variables_of(char** envp) {
  std::map<std::string, std::string> vars;
  for (char** e = envp; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return vars;
}

OsServices process_services(char** envp) {
  // Never destroyed: detached threads may use them while the process exits. Captured once: the
  // real environment is never written, so later changes live in this object only.
  static OsServices* services = [envp] {
    auto* env = new VariableMap(variables_of(envp));
    auto* s = new OsServices();
    s->env = env;
    s->net = new LoopbackNet();
    s->proc = new ProcFs();
    s->spawn = new PosixSpawner();
    s->paths = new XdgPaths(*env);
    s->info = new PosixSystemInfo(*env);
    s->random = new SystemRandom();
    s->clock = &real_clock();
    return s;
  }();
  return *services;
}

}  // namespace norvu_lib::platform::posix
