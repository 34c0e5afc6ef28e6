#pragma once
// The process-wide environment. GLib, WebKit and libcurl read the real environment from their own
// threads, so once threads run nothing may call setenv. One object holds the variables instead:
// main captures environ into it, every child process gets an explicit environment built from it,
// and the program's own changes go there.
//
// It holds two layers. The program's own variables (with the tool folders the program adds to
// PATH) are what every child gets. The tool variables (the workspace as HOME, the Git settings
// file) lie over them for the engine's command only: on Linux HOME is every program's home, so
// curl, a shell or npm started with the workspace as HOME would read configuration that anything
// able to write into the workspace planted there, and would keep their own files in it.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace norvu_lib::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The program's own variables.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  // Removes the name from both layers.
  virtual void unset(const std::string& name) = 0;
  // A copy of the program's own variables, for building a child's environment.
  virtual std::map<std::string, std::string> snapshot() const = 0;

  // A variable of the tool layer (the program's own value of the name stays as it is).
  virtual void set_for_tools(const std::string& name, const std::string& value) = 0;
  // The engine's environment: the program's variables with the tool layer over them.
  virtual std::map<std::string, std::string> tool_snapshot() const = 0;
};

// The variables in maps behind a lock: the process's, as the backend captured them, or a test's.
class VariableMap final : public Environment {
 public:
  explicit VariableMap(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  void unset(const std::string& name) override;
  std::map<std::string, std::string> snapshot() const override;
  void set_for_tools(const std::string& name, const std::string& value) override;
  std::map<std::string, std::string> tool_snapshot() const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, std::string> tools_;
};

}  // namespace norvu_lib::platform
