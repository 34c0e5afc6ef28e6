// Readiness-to-navigation latency of the engine start: the supervisor starts the stand-in engine
// through its own start path (a private resources folder, a free loopback port), so the engine it
// checks the port's holders against is the one listening there. The engine answers
// "/api/v2/system/info" with 503 until a chosen moment, then 200; the figure is the time from that
// moment to the redirect script reaching the main window. Production timings (200 ms between
// passes). Target: under the 200 ms poll plus 20 ms.
//   engine_ready_bench [runs (30)] [--short]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "engine/supervisor.h"
#include "integration/engine_fixture.h"
#include "platform/posix/os_services.h"
#include "support/fake_shell.h"

using namespace norvu_test;
namespace sc = norvu_lib::sidecar;

extern char** environ;

namespace {

class TimedShell : public FakeShell {
 public:
  std::mutex m;
  std::optional<Clock::time_point> redirected;
  norvu_lib::Status eval(std::string_view label, const std::string& script) override {
    {
      std::lock_guard l(m);
      if (!redirected) redirected = Clock::now();
    }
    return FakeShell::eval(label, script);
  }
};

// The bench times the start only: no monitor thread.
class BenchSupervisor : public sc::Supervisor {
 public:
  BenchSupervisor(const norvu_lib::platform::OsServices& os, sc::SupervisorConfig c)
      : Supervisor(os, std::move(c)) {}

 protected:
  void launch_monitor_thread(norvu_lib::App&, uint16_t) override {}
};

EngineControl starting() {
  EngineReply refused;
  refused.status = 503;
  return EngineControl().heartbeat_ms(0).reply("/api/v2/system/info", refused);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short") == 0) {
      runs = 2;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  const auto os = norvu_lib::platform::posix::process_services(environ);
  norvu_lib::log::init({.file = {}, .to_stdout = false});
  // A private resources folder whose core.bin is the stand-in engine, under a temporary home that
  // every engine start copies into the engine's environment.
  EngineFixture fixture;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    fixture.set_control(starting());
    TimedShell shell;
    shell.add_window("main");
    norvu_lib::AppState state;
    auto context = norvu_lib::config::build_app_context();
    norvu_lib::Services services;
    services.shell = &shell;
    services.dialogs = &shell;  // a failed start tells the user
    norvu_test::FakeSubsystems fakes;
    norvu_lib::App app(services, fakes.subsystems(), os, state, context, {"/opt/norvu/norvu"});
    BenchSupervisor sup(fixture.services(), fixture.config());
    const std::size_t asked = fixture.reports.requests_for("/api/v2/system/info").size();
    sup.spawn_engine_start(app, fixture.ws.string());
    // The engine is up and refusing once the start has asked it once.
    if (!fixture.reports.wait_request("/api/v2/system/info", 120s, asked + 1)) {
      std::fprintf(stderr, "run %d: the engine never answered a probe\n", i);
      return 1;
    }
    // Become ready at a moment unrelated to the poll's phase.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 37) % 200));
    const auto ready_at = Clock::now();
    fixture.set_control(EngineControl().heartbeat_ms(0));
    sup.wait_start_idle(std::chrono::milliseconds(70000));
    std::optional<Clock::time_point> redirected;
    {
      std::lock_guard l(shell.m);
      redirected = shell.redirected;
    }
    sup.stop_engine();
    kill_processes_with_env(fixture.marker());
    if (!redirected) {
      std::lock_guard l(shell.mu);
      std::fprintf(stderr, "run %d: no redirect\n", i);
      for (const auto& m : shell.messages)
        std::fprintf(stderr, "  message: %s\n", m.message.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*redirected - ready_at).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf(
      "readiness-to-navigation over %d runs: median %.1f ms, p95 %.1f ms, max %.1f ms "
      "(target < 220 ms)\n",
      runs, at(0.5), at(0.95), ms.back());
  return 0;
}
