#pragma once
// An environment object of the test's own, installed as the process's while it lives (the other
// services stay as they are): what the code under test writes into the environment children are
// started from stays with the test.

#include <map>
#include <string>

#include "platform/os.h"
#include "support/installed_os.h"

namespace norvu_test {

class OwnEnvironment {
 public:
  explicit OwnEnvironment(std::map<std::string, std::string> vars = {})
      : vars_(std::move(vars)), saved_(norvu_test::installed_os()) {
    norvu_lib::platform::OsServices services = saved_;
    services.env = &vars_;
    norvu_test::install_os_services(services);
  }
  ~OwnEnvironment() { norvu_test::install_os_services(saved_); }
  OwnEnvironment(const OwnEnvironment&) = delete;
  OwnEnvironment& operator=(const OwnEnvironment&) = delete;

  norvu_lib::platform::VariableMap& vars() { return vars_; }

 private:
  norvu_lib::platform::VariableMap vars_;
  norvu_lib::platform::OsServices saved_;
};

}  // namespace norvu_test
