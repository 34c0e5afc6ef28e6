// The tests' entry: the program's own operating-system services are made first, as main makes
// them, so they capture the environment the test process was started with before any test runs.
#include <gtest/gtest.h>

#include "support/fake_os.h"

int main(int argc, char** argv) {
  (void)norvu_test::real_os();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
