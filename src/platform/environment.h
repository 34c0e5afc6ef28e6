#pragma once
// The process-wide environment. GLib, WebKit and libcurl read the real environment from their own
// threads, so once threads run nothing may call setenv. One object holds the variables instead:
// main captures environ into it, every child process gets an explicit environment built from it,
// and the program's own changes (the tool environment) go there.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace norvu_lib::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void unset(const std::string& name) = 0;
  // A copy of every variable, for building a child's environment.
  virtual std::map<std::string, std::string> snapshot() const = 0;
};

// The variables in a map behind a lock: the process's, as the backend captured them, or a test's.
class VariableMap final : public Environment {
 public:
  explicit VariableMap(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  void unset(const std::string& name) override;
  std::map<std::string, std::string> snapshot() const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> vars_;
};

}  // namespace norvu_lib::platform
