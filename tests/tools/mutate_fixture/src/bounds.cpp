/*
 * Small functions, each built on one limit, comparison, step or constant that bounds_test checks:
 * at most eight entries for fits, below 100 for small, 1024 bytes per KiB, mode 0600. width
 * returns span(2, 7) = 5, and count_to steps n up by one until it reaches limit.
 */
#include "bounds.h"

#include <array>
#include <cstring>

namespace fixture {
namespace {

constexpr std::size_t kMaxEntries = 8;

void step(int& n) {
  n += 1;
}
int span(int from, int to) {
  return to - from;
}

}  // namespace

bool fits(std::size_t entries) {
  return entries <= kMaxEntries;
}

bool small(int n) {
  return n < 100;
}

std::size_t kib(std::size_t n) {
  return n * 1024;
}

int count_to(int limit) {
  int n = 0;
  while (n < limit) step(n);
  return n;
}

bool allowed(const char* name) {
  return name[0] != '\0' && std::strcmp(name, "root") != 0;
}

unsigned secret_mode() {
  return 0600;
}

int width() {
  return span(2, 7);
}

int twice(int n) {
  return n * 2;
}

int slots() {
  static_assert(kSlots == 4);
  std::array<int, kSlots> a{};
  return static_cast<int>(a.size());
}

}  // namespace fixture
