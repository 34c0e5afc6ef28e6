// Readiness-to-navigation latency of the engine start: a scripted engine on a loopback port refuses
// "/api/v2/system/info" until a chosen moment, then answers 200; the figure is the time from that
// moment to the redirect script reaching the main window. Production timings (200 ms between
// passes). Target: under the 200 ms poll plus 20 ms.
//   engine_ready_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/os_services.h"
#include "sidecar/supervisor.h"
#include "support/fake_shell.h"
#include "support/scripted_server.h"

using namespace norvu_test;
namespace sc = norvu_lib::sidecar;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

class TimedShell : public FakeShell {
 public:
  std::mutex m;
  std::optional<Clock::time_point> redirected;
  norvu_lib::Status eval(std::string_view label, const std::string& script) override {
    {
      std::lock_guard l(m);
      redirected = Clock::now();
    }
    return FakeShell::eval(label, script);
  }
};

class BenchSupervisor : public sc::Supervisor {
 public:
  explicit BenchSupervisor(sc::SupervisorConfig c) : Supervisor(std::move(c)) {}
  norvu_lib::Result<uint16_t> start_engine(const std::string&, bool) override { return port(); }

 protected:
  void launch_monitor_thread(norvu_lib::App&, uint16_t) override {}
};

}  // namespace

int main(int argc, char** argv) {
  norvu_lib::platform::install_os_services(norvu_lib::platform::posix::process_services(environ));
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    ScriptedServer engine;
    engine.script("", {Step::write("HTTP/1.1 503 Starting\r\n\r\n")});
    TimedShell shell;
    shell.add_window("main");
    norvu_lib::AppState state;
    auto context = norvu_lib::config::build_app_context();
    norvu_lib::Services services;
    services.shell = &shell;
    norvu_lib::App app(services, state, context, {"/opt/norvu/norvu"});
    sc::SupervisorConfig config;
    config.port = engine.port();
    BenchSupervisor sup(config);
    sup.spawn_engine_start(app, "/ws");
    // Become ready at a moment unrelated to the poll's phase.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 37) % 200));
    auto ready_at = Clock::now();
    engine.script("", ScriptedServer::ok());
    sup.wait_start_idle(std::chrono::milliseconds(70000));
    std::lock_guard l(shell.m);
    if (!shell.redirected) {
      std::fprintf(stderr, "run %d: no redirect\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*shell.redirected - ready_at).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf(
      "readiness-to-navigation over %d runs: median %.1f ms, p95 %.1f ms, max %.1f ms "
      "(target < 220 ms)\n",
      runs, at(0.5), at(0.95), ms.back());
  return ms.back() < 220.0 ? 0 : 2;
}
