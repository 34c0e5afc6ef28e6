/*
 * Provides the machine-backed Clock: steady and wall time come from std::chrono, sleeping blocks
 * the calling thread, and a wall-clock time converts to whole Unix seconds.
 */
#include "platform/clock.h"

#include <thread>

namespace norvu_lib::platform {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::optional<uint64_t> unix_seconds(std::chrono::system_clock::time_point t) {
  // A time before the epoch gives none; a later time is truncated, so 1.9 s past the epoch gives
  // 1.
  if (t < std::chrono::system_clock::time_point{}) return std::nullopt;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The single instance is created on the first call, as a function-local static.
Clock& real_clock() {
  // Never destroyed: detached threads may sleep on it while the process exits.
  static Clock* clock = new RealClock();
  return *clock;
}

}  // namespace norvu_lib::platform
