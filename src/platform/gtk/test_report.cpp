/*
 * Opens the report file once for appending, owner-only, and writes each JSON object as one line
 * with a single write call; with no file or a failed open, every write does nothing.
 */
#include "platform/gtk/test_report.h"

#include <fcntl.h>
#include <unistd.h>

namespace norvu_lib::platform::gtk {

TestReport::TestReport(const std::filesystem::path& file) {
  if (file.empty()) return;
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

TestReport::~TestReport() {
  if (fd_ >= 0) ::close(fd_);
}

void TestReport::write(const Json& line) {
  if (fd_ < 0) return;
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  (void)!::write(fd_, text.data(), text.size());
}

}  // namespace norvu_lib::platform::gtk
