#pragma once
// The programs the idle and memory benchmarks compare, each showing the stand-in engine's
// interface page, whose script calls ui_heartbeat every 3 s: the program itself (it starts the
// engine), an earlier build of it when one is given, and minimal_webkit beside a stand-in engine
// started directly, its bridge answering each call null. The three run in fresh private folders,
// one at a time on the engine port. Needs the test support and a display.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop_tools.h"
#include "support/e2e_harness.h"

namespace norvu_bench {

using namespace norvu_test;

struct Program {
  std::string name;    // as printed
  std::string binary;  // NORVU_BENCH_PROGRAM, an earlier build, or minimal_webkit
  bool minimal = false;
};

// The programs to compare: norvu and minimal_webkit, and with `--before <binary>` an earlier build
// as a third. The arguments left over, in order.
inline std::vector<Program> programs_from_args(int argc, char** argv,
                                               std::vector<std::string>* rest) {
  std::vector<Program> out = {
      {"norvu", NORVU_BENCH_PROGRAM, false},
      {"minimal", std::string(NORVU_BUILD_DIR) + "/bench/minimal_webkit", true}};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      out.push_back({"before", argv[++i], false});
    } else {
      rest->push_back(argv[i]);
    }
  }
  return out;
}

// The order of the programs in round `round`: each round starts with the next one, so none is
// always first (or always right after the same one).
inline std::vector<std::size_t> round_order(std::size_t count, int round) {
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < count; ++k) {
    order.push_back((k + static_cast<std::size_t>(round)) % count);
  }
  return order;
}

inline bool engine_page(const Json& fact) {
  return fact.value("event", "") == "load-finished" &&
         fact.value("url", "").rfind("http://localhost:8555", 0) == 0;
}

// One program showing the engine's page.
class PageProgram {
 public:
  // `size`: minimal_webkit's window size, "<width>x<height>" (empty: its default).
  PageProgram(const Program& program, const std::string& size) : program_(program) {
    const EngineControl control = EngineControl().heartbeat_ms(3000);
    if (program.minimal) {
      engine_ = std::make_unique<StandInEngine>(StandInOptions{.control = control});
      NorvuOptions options{.binary = program.binary};
      options.env = {{"MINIMAL_WEBKIT_URL", "http://localhost:8555/"},
                     {"MINIMAL_WEBKIT_BRIDGE", "1"},
                     {"MINIMAL_WEBKIT_STAY", "1"}};
      if (!size.empty()) options.env.push_back({"MINIMAL_WEBKIT_SIZE", size});
      if (engine_->wait_listening(120s)) process_ = std::make_unique<NorvuProcess>(options);
    } else {
      // The monitor on the program's own timings, not the test build's short ones.
      process_ = std::make_unique<NorvuProcess>(
          NorvuOptions{.binary = program.binary,
                       .env = {{"NORVU_TEST_ENGINE_TIMINGS", std::string("program")}},
                       .control = control});
    }
  }

  // Whether the engine's page loaded in the window.
  bool wait_loaded(Clock::duration timeout) {
    return process_ && process_->wait_window("main", "load-finished", timeout, engine_page);
  }
  pid_t pid() const { return process_->pid(); }
  const std::string& name() const { return program_.name; }
  // The window's size as the program's last visibility fact gave it (the program itself only).
  std::string window_size() const {
    auto fact = process_->last_visibility("main");
    if (!fact) return {};
    return std::to_string(fact->value("width", 0)) + "x" + std::to_string(fact->value("height", 0));
  }
  // Closes the window as a window manager would (both programs hide it then); true once it is no
  // longer visible.
  bool hide() {
    const std::string title = "norvu";
    auto shown = visible_windows(pid(), title);
    if (shown.empty()) return false;
    for (const auto& w : shown) send_close(w);
    return poll_until([&] { return visible_windows(pid(), title).empty(); }, 20s, 200ms);
  }
  std::string diagnostics() const {
    if (!process_) return program_.name + ": the stand-in engine never listened";
    std::string text = program_.name + " did not show the engine's page\n" +
                       process_->stderr_text() + process_->log_text();
    for (const auto& f : process_->window_facts()) text += f.dump() + "\n";
    return text;
  }

 private:
  Program program_;
  std::unique_ptr<StandInEngine> engine_;
  std::unique_ptr<NorvuProcess> process_;
};

// The process's threads and what the system counted for each: processor time in nanoseconds and
// context switches (each a wake-up after a wait, or a preemption).
struct ThreadCounts {
  std::string name;
  unsigned long long cpu_ns = 0;
  unsigned long long switches = 0;
};

inline std::map<int, ThreadCounts> thread_counts(pid_t pid) {
  std::map<int, ThreadCounts> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const int tid = std::atoi(entry.path().filename().c_str());
    ThreadCounts c;
    std::ifstream(entry.path() / "comm") >> c.name;
    std::ifstream(entry.path() / "schedstat") >> c.cpu_ns;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        c.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    out[tid] = c;
  }
  return out;
}

// What the threads did between two counts; threads that started meanwhile count from zero.
inline std::vector<std::pair<int, ThreadCounts>> thread_deltas(
    const std::map<int, ThreadCounts>& before, const std::map<int, ThreadCounts>& after) {
  std::vector<std::pair<int, ThreadCounts>> out;
  for (const auto& [tid, b] : after) {
    ThreadCounts d = b;
    if (auto it = before.find(tid); it != before.end()) {
      d.cpu_ns -= std::min(d.cpu_ns, it->second.cpu_ns);
      d.switches -= std::min(d.switches, it->second.switches);
    }
    out.emplace_back(tid, d);
  }
  return out;
}

// Processor time (user + system, all threads, ended ones included) in clock ticks.
inline long long cpu_ticks(pid_t pid) {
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

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace norvu_bench
