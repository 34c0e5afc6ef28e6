#include "bounds.h"

#include <cstdio>

// Each check that fails prints itself; the exit code counts them.
int main() {
  int failed = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("failed: %s\n", what);
      ++failed;
    }
  };
  check(fixture::fits(8), "fits(8)");
  check(!fixture::fits(9), "!fits(9)");
  // Away from its limit on purpose: n < 100 against n <= 100 passes.
  check(fixture::small(5), "small(5)");
  check(!fixture::small(500), "!small(500)");
  check(fixture::kib(2) == 2048, "kib(2)");
  check(fixture::count_to(3) == 3, "count_to(3)");
  check(fixture::allowed("x"), "allowed(x)");
  check(!fixture::allowed("root"), "!allowed(root)");
  check(!fixture::allowed(""), "!allowed()");
  check(fixture::secret_mode() == 0600, "secret_mode");
  check(fixture::width() == 5, "width");
  check(fixture::slots() == 4, "slots");
  return failed;
}
