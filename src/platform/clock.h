#pragma once
// Time as the program reads it: a steady clock for waits and deadlines, the wall clock for stamps
// and dates that pages, files and other processes compare, and sleeping. Behind an interface so
// that tests run minutes of monitoring on a clock whose sleeps return at once.

#include <chrono>
#include <cstdint>
#include <optional>

namespace norvu_lib::platform {

// Whole seconds since 1970 of a wall-clock time; none before 1970.
std::optional<uint64_t> unix_seconds(std::chrono::system_clock::time_point t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point system_now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;

  // Whole Unix seconds of the wall clock; none when it reads before 1970.
  std::optional<uint64_t> unix_seconds() { return platform::unix_seconds(system_now()); }
};

// The machine's clocks.
Clock& real_clock();

}  // namespace norvu_lib::platform
