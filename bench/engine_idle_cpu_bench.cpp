// Idle CPU time of the real program with the engine up and its page sending the usual heartbeat
// (every 3 s): user + system time of the norvu process over a window, per minute. The WebKit
// helper processes are reported beside it. Target: under 50 ms per minute for norvu itself. Needs
// a display (scripts/with-display.sh) and takes the engine-port lock.
//   engine_idle_cpu_bench [seconds]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/posix/os_services.h"
#include "support/e2e_harness.h"

using namespace norvu_test;

namespace {

// utime + stime in clock ticks, all threads.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream f(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string c;
  std::getline(in, c);
  return c;
}

long long webkit_ticks(pid_t norvu) {
  long long sum = 0;
  for (uint32_t p :
       norvu_lib::platform::posix::ProcFs().descendants(static_cast<uint32_t>(norvu))) {
    if (comm(static_cast<pid_t>(p)).rfind("WebKit", 0) == 0)
      sum += cpu_ticks(static_cast<pid_t>(p));
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
  NorvuProcess norvu({.control = EngineControl().heartbeat_ms(3000)});
  bool up = norvu
                .wait_window("main", "load-finished", 120s,
                             [](const Json& f) {
                               return f.value("url", "").rfind("http://localhost:8555", 0) == 0;
                             })
                .has_value();
  if (!up) {
    std::fprintf(stderr, "the engine's page never loaded\n%s\n%s\n", norvu.log_text().c_str(),
                 norvu.stderr_text().c_str());
    for (const auto& f : norvu.window_facts()) std::fprintf(stderr, "%s\n", f.dump().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // let start-up work settle
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  long long n0 = cpu_ticks(norvu.pid()), w0 = webkit_ticks(norvu.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long long n1 = cpu_ticks(norvu.pid()), w1 = webkit_ticks(norvu.pid());
  double per_min = 60.0 / seconds;
  double norvu_ms = static_cast<double>(n1 - n0) * tick_ms * per_min;
  double webkit_ms = static_cast<double>(w1 - w0) * tick_ms * per_min;
  std::printf(
      "idle CPU over %d s: norvu %.0f ms/min (target < 50), WebKit helpers %.0f ms/min "
      "(tick %.0f ms)\n",
      seconds, norvu_ms, webkit_ms, tick_ms);
  return norvu_ms < 50.0 ? 0 : 2;
}
