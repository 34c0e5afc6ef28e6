// Kill-to-new-engine time of the real program: the engine is killed with SIGKILL and the figures
// are the time until the new engine's start, until it answers "/api/v2/system/info", and until the
// main window shows its page again. The monitor probes every 2 s and restarts on the eighth failure
// in a row, so the reference is 8 x 2 s plus one engine start. Needs a display
// (scripts/with-display.sh) and takes the engine-port lock.
//   engine_restart_bench [runs (3)] [--short]

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "engine/sidecar.h"
#include "platform/posix/os_services.h"
#include "support/e2e_harness.h"

using namespace norvu_test;

namespace {
double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool engine_page(const Json& f) {
  return f.value("label", "") == "main" && f.value("event", "") == "load-finished" &&
         f.value("url", "").rfind("http://localhost:8555", 0) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    runs = std::string(argv[i]) == "--short" ? 1 : std::max(1, std::atoi(argv[i]));
  }
  norvu_lib::platform::posix::LoopbackNet net;
  NorvuProcess norvu({.control = EngineControl().heartbeat_ms(0)});
  if (!norvu.wait_window("main", "load-finished", 120s, engine_page)) {
    std::fprintf(stderr, "the engine's page never loaded\n");
    return 1;
  }
  for (int run = 1; run <= runs; ++run) {
    std::size_t starts = norvu.engine_starts();
    std::size_t pages = 0;
    for (const auto& f : norvu.window_facts()) pages += engine_page(f);
    auto t0 = Clock::now();
    if (!norvu.signal_engine(SIGKILL)) return 1;
    if (!norvu.engine().wait_start(starts + 1, 120s)) {
      std::fprintf(stderr, "no new engine\n");
      return 1;
    }
    auto started = Clock::now();
    poll_until(
        [&] { return norvu_lib::sidecar::probe_engine_http(net, 8555, "/api/v2/system/info"); },
        60s, 10ms);
    auto answering = Clock::now();
    poll_until(
        [&] {
          std::size_t n = 0;
          for (const auto& f : norvu.window_facts()) n += engine_page(f);
          return n > pages;
        },
        60s, 20ms);
    auto shown = Clock::now();
    std::printf(
        "run %d: kill -> new engine started %.2f s, answering %.2f s, page shown %.2f s "
        "(reference: 8 x 2 s probes = 16 s, plus a start)\n",
        run, secs(started - t0), secs(answering - t0), secs(shown - t0));
    std::fflush(stdout);
  }
  return 0;
}
