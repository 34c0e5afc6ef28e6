// The tests' entry: the program's own operating-system services are installed first, as main
// does, so every test starts from the real ones and swaps in fakes where it wants them.
#include <gtest/gtest.h>

#include "platform/posix/os_services.h"
#include "support/installed_os.h"

extern char** environ;

int main(int argc, char** argv) {
  norvu_test::install_os_services(norvu_lib::platform::posix::process_services(environ));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
