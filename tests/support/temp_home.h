#pragma once
// A temporary home for a test: HOME, the XDG folders, the runtime folder and TMPDIR point into a
// scratch folder, in the process's environment object, and the folder service is a fresh one over
// them (so the captured home is this one). Everything is put back when it goes. The test hands
// services() to what it tests.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os.h"
#include "support/files.h"

namespace norvu_test {

class TemporaryHome {
 public:
  explicit TemporaryHome(std::string_view prefix = "norvu-home");
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config() const { return home() / ".config"; }          // XDG_CONFIG_HOME
  std::filesystem::path data() const { return home() / ".local" / "share"; }   // XDG_DATA_HOME
  std::filesystem::path state() const { return home() / ".local" / "state"; }  // XDG_STATE_HOME
  std::filesystem::path runtime() const { return root() / "runtime"; }         // 0700
  std::filesystem::path tmp() const { return root() / "tmp"; }                 // TMPDIR

  // The process's environment object, for further variables (put back with the rest).
  norvu_lib::platform::Environment& env() const { return *services_.env; }
  // The process's services with the folder service over this home.
  const norvu_lib::platform::OsServices& services() const { return services_; }
  // Only the variables of this home, PATH set to an empty folder of it: no outside program runs.
  void clear_environment();

 private:
  ScratchDir dir_;
  std::map<std::string, std::string> saved_env_;
  norvu_lib::platform::OsServices services_;
  std::unique_ptr<norvu_lib::platform::Paths> paths_;
};

}  // namespace norvu_test
