#include "platform/gtk/test_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace norvu_lib::platform::gtk {

TestReport::TestReport() {
  const char* path = std::getenv("NORVU_TEST_REPORT");
  if (path == nullptr || *path == '\0') return;
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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
