/*
 * Declares the fixture functions and kSlots, the size that slots() builds its array with and
 * returns.
 */
#pragma once
#include <cstddef>

namespace fixture {

constexpr int kSlots = 4;

bool fits(std::size_t entries);
bool small(int n);
std::size_t kib(std::size_t n);
int count_to(int limit);
bool allowed(const char* name);
unsigned secret_mode();
int width();
int twice(int n);
int slots();

}  // namespace fixture
