// Idle processor time with the engine's page shown and its heartbeat running (every 3 s): the
// program's UI process against minimal_webkit on the same page with the same heartbeat
// (page_programs.h), in rounds that change which goes first. Per program: the UI process's user +
// system time per minute (all threads), its wake-ups per minute (context switches), and the WebKit
// helper processes' time beside it; with --threads, the UI process's busiest threads one by one.
// Medians over the rounds and their ratio. Target: the program at most 1.5x minimal_webkit. Needs
// a display (scripts/with-display.sh) and takes the engine-port lock.
//   engine_idle_cpu_bench [seconds (60)] [rounds (3)] [--before <binary>] [--threads] [--short]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "page_programs.h"
#include "platform/posix/os_services.h"

using namespace norvu_bench;

namespace {

struct Idle {
  double ui_ms = 0;       // per minute
  double wakeups = 0;     // per minute
  double helpers_ms = 0;  // per minute
  std::vector<std::pair<int, ThreadCounts>> threads;
};

std::vector<pid_t> webkit_helpers(pid_t ui) {
  std::vector<pid_t> out;
  for (uint32_t p : norvu_lib::platform::posix::ProcFs().descendants(static_cast<uint32_t>(ui))) {
    std::string comm;
    std::ifstream("/proc/" + std::to_string(p) + "/comm") >> comm;
    if (comm.rfind("WebKit", 0) == 0) out.push_back(static_cast<pid_t>(p));
  }
  return out;
}

unsigned long long total_ns(pid_t pid) {
  unsigned long long sum = 0;
  for (const auto& [tid, c] : thread_counts(pid)) sum += c.cpu_ns;
  return sum;
}

std::optional<Idle> measure(const Program& program, int seconds, int settle) {
  PageProgram page(program, "");
  if (!page.wait_loaded(120s)) {
    std::fprintf(stderr, "%s\n", page.diagnostics().c_str());
    return std::nullopt;
  }
  // Start-up work (the engine's first answers, the page's first calls) settles first.
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const auto helpers = webkit_helpers(page.pid());
  if (helpers.empty()) {
    std::fprintf(stderr, "%s: no WebKit helper process found\n", program.name.c_str());
    return std::nullopt;
  }
  unsigned long long h0 = 0, h1 = 0;
  for (pid_t h : helpers) h0 += total_ns(h);
  const auto t0 = thread_counts(page.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto t1 = thread_counts(page.pid());
  for (pid_t h : helpers) h1 += total_ns(h);
  if (t0.empty() || t1.empty()) {
    std::fprintf(stderr, "%s ended during the measurement\n", program.name.c_str());
    return std::nullopt;
  }
  const double per_min = 60.0 / seconds;
  Idle idle;
  idle.threads = thread_deltas(t0, t1);
  for (const auto& [tid, d] : idle.threads) {
    idle.ui_ms += static_cast<double>(d.cpu_ns) / 1e6 * per_min;
    idle.wakeups += static_cast<double>(d.switches) * per_min;
  }
  idle.helpers_ms = static_cast<double>(h1 - std::min(h0, h1)) / 1e6 * per_min;
  return idle;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rest;
  const auto programs = programs_from_args(argc, argv, &rest);
  int seconds = 60, rounds = 3, settle = 5;
  bool threads = false;
  std::vector<int> numbers;
  for (const auto& a : rest) {
    if (a == "--threads") {
      threads = true;
    } else if (a == "--short") {
      seconds = 10;
      rounds = 1;
      settle = 2;
    } else {
      numbers.push_back(std::atoi(a.c_str()));
    }
  }
  if (numbers.size() > 0) seconds = std::max(10, numbers[0]);
  if (numbers.size() > 1) rounds = std::max(1, numbers[1]);

  std::vector<std::vector<Idle>> runs(programs.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k : round_order(programs.size(), r)) {
      auto idle = measure(programs[k], seconds, settle);
      if (!idle) return 1;
      std::printf(
          "round %d %-8s UI %6.1f ms/min, %5.0f wake-ups/min; WebKit helpers %6.1f ms/min\n", r + 1,
          programs[k].name.c_str(), idle->ui_ms, idle->wakeups, idle->helpers_ms);
      if (threads) {
        auto list = idle->threads;
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
          return a.second.switches > b.second.switches;
        });
        for (const auto& [tid, d] : list) {
          if (d.switches == 0 && d.cpu_ns == 0) continue;
          std::printf("           thread %-7d %-16s %5.1f ms, %4llu wake-ups\n", tid,
                      d.name.c_str(), static_cast<double>(d.cpu_ns) / 1e6, d.switches);
        }
      }
      std::fflush(stdout);
      runs[k].push_back(std::move(*idle));
    }
  }
  auto med = [&](std::size_t k, double Idle::*field) {
    std::vector<double> v;
    for (const auto& i : runs[k]) v.push_back(i.*field);
    return median(v);
  };
  std::printf("idle, median over %d rounds of %d s:\n", rounds, seconds);
  for (std::size_t k = 0; k < programs.size(); ++k) {
    std::printf("  %-8s UI %6.1f ms/min, %5.0f wake-ups/min; WebKit helpers %6.1f ms/min\n",
                programs[k].name.c_str(), med(k, &Idle::ui_ms), med(k, &Idle::wakeups),
                med(k, &Idle::helpers_ms));
  }
  const double minimal = med(1, &Idle::ui_ms);
  for (std::size_t k = 0; k < programs.size(); ++k) {
    if (programs[k].minimal) continue;
    const double ratio = minimal > 0 ? med(k, &Idle::ui_ms) / minimal : 0;
    // The ratio within each round as well: the machine's load drifts between rounds, and the two
    // programs of one round saw nearly the same.
    std::vector<double> per_round;
    for (std::size_t r = 0; r < runs[k].size(); ++r) {
      if (runs[1][r].ui_ms > 0) per_round.push_back(runs[k][r].ui_ms / runs[1][r].ui_ms);
    }
    std::printf(
        "UI process ratio %s / minimal: %.2f, median of the rounds' ratios %.2f (target <= 1.50: "
        "%s)\n",
        programs[k].name.c_str(), ratio, per_round.empty() ? 0.0 : median(per_round),
        ratio <= 1.5 ? "met" : "missed");
  }
  return 0;
}
