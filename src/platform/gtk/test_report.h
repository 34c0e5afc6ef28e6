#pragma once
// Window facts for tests: one JSON object per line, appended to the shell's window_report file.
// Off unless the shell was given one. Each line is one write on an O_APPEND descriptor, so lines
// from several threads or processes never interleave.

#include <filesystem>

#include "common/json.h"

namespace norvu_lib::platform::gtk {

class TestReport {
 public:
  explicit TestReport(const std::filesystem::path& file);
  ~TestReport();
  TestReport(const TestReport&) = delete;
  TestReport& operator=(const TestReport&) = delete;

  bool enabled() const { return fd_ >= 0; }
  void write(const Json& line);

 private:
  int fd_ = -1;
};

}  // namespace norvu_lib::platform::gtk
