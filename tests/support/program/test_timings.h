#pragma once
// The engine timings of the test build of the program: a monitor that gives a silent engine up
// after three probes half a second apart instead of eight two seconds apart, so that tests of a
// restart need not wait out the program's own monitor (the unit tests prove those numbers with a
// fake clock). Everything else stays the program's: a loaded machine may take its time to start.
#include <chrono>

#include "engine/supervisor.h"

namespace norvu_test {

inline norvu_lib::sidecar::Timings test_engine_timings() {
  norvu_lib::sidecar::Timings t;
  t.probe_period = std::chrono::milliseconds(500);
  t.restart_after_failures = 3;
  return t;
}

}  // namespace norvu_test
