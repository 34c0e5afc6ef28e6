#pragma once
// An environment object of the test's own, put into the test's services while it lives (the other
// services stay as they are): what the code under test writes into the environment children are
// started from stays with the test.

#include <map>
#include <string>

#include "platform/os.h"

namespace norvu_test {

class OwnEnvironment {
 public:
  explicit OwnEnvironment(norvu_lib::platform::OsServices& services,
                          std::map<std::string, std::string> vars = {})
      : services_(services), vars_(std::move(vars)), saved_(services.env) {
    services_.env = &vars_;
  }
  ~OwnEnvironment() { services_.env = saved_; }
  OwnEnvironment(const OwnEnvironment&) = delete;
  OwnEnvironment& operator=(const OwnEnvironment&) = delete;

  norvu_lib::platform::VariableMap& vars() { return vars_; }

 private:
  norvu_lib::platform::OsServices& services_;
  norvu_lib::platform::VariableMap vars_;
  norvu_lib::platform::Environment* saved_;
};

}  // namespace norvu_test
