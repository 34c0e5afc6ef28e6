#pragma once
// The process-wide environment. GLib, WebKit and libcurl read the real environment from their own
// threads, so once threads run nothing may call setenv. main() captures environ here; every child
// process gets an explicit environment built from this object, and the program's own changes
// (the tool environment) go here.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvu_lib::platform {

class Environment {
 public:
  // Captures envp (NAME=VALUE entries); later entries of a repeated name win.
  static void capture(char** envp);
  static std::optional<std::string> get(const std::string& name);
  static void set(const std::string& name, const std::string& value);
  static void unset(const std::string& name);
  // A copy of every variable, for building a child's environment.
  static std::map<std::string, std::string> snapshot();
  // NAME=VALUE strings of a map, for execve-style calls.
  static std::vector<std::string> to_envp(const std::map<std::string, std::string>& vars);
};

}  // namespace norvu_lib::platform
