// Memory of the UI process with the engine's page shown, then with the window hidden (closed as a
// window manager closes it): the program against minimal_webkit on the same page with the same
// heartbeat at the same window size (page_programs.h), in rounds that change which goes first. RSS
// (VmRSS) and USS (the process's private pages, from smaps_rollup), each the median of samples
// taken once the page has settled; medians over the rounds and their ratios. Target: the program's
// RSS at most 1.05x minimal_webkit's, shown and hidden. With --own-sizes each program's window
// keeps the size it chooses (minimal_webkit's 1280x720). Needs a display (scripts/with-display.sh)
// and takes the engine-port lock.
//   ui_memory_bench [rounds (3)] [settle seconds (15)] [--before <binary>] [--own-sizes] [--short]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "page_programs.h"

using namespace norvu_bench;

namespace {

// A "Name: <n> kB" field of a /proc file, in MB; -1 when missing.
double field_mb(const std::string& file, const char* name) {
  std::ifstream in(file);
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
  }
  return -1;
}

struct Memory {
  double rss = 0, uss = 0;
};

// The median of `samples` looks a second apart.
std::optional<Memory> sample(pid_t pid, int samples) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<double> rss, uss;
  for (int i = 0; i < samples; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::seconds(1));
    const double r = field_mb(proc + "/status", "VmRSS");
    const double clean = field_mb(proc + "/smaps_rollup", "Private_Clean");
    const double dirty = field_mb(proc + "/smaps_rollup", "Private_Dirty");
    if (r < 0 || clean < 0 || dirty < 0) return std::nullopt;
    rss.push_back(r);
    uss.push_back(clean + dirty);
  }
  return Memory{median(rss), median(uss)};
}

struct Run {
  Memory shown, hidden;
};

std::optional<Run> measure(const Program& program, const std::string& size, int settle, int samples,
                           std::string* norvu_size) {
  PageProgram page(program, program.minimal ? size : "");
  if (!page.wait_loaded(120s)) {
    std::fprintf(stderr, "%s\n", page.diagnostics().c_str());
    return std::nullopt;
  }
  if (norvu_size && !program.minimal) *norvu_size = page.window_size();
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  auto shown = sample(page.pid(), samples);
  if (!shown || !page.hide()) {
    std::fprintf(stderr, "%s: %s\n", program.name.c_str(),
                 shown ? "the window did not hide" : "its memory cannot be read");
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  auto hidden = sample(page.pid(), samples);
  if (!hidden) {
    std::fprintf(stderr, "%s: its memory cannot be read\n", program.name.c_str());
    return std::nullopt;
  }
  return Run{*shown, *hidden};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> rest;
  const auto programs = programs_from_args(argc, argv, &rest);
  int rounds = 3, settle = 15, samples = 5;
  bool own_sizes = false;
  std::vector<int> numbers;
  for (const auto& a : rest) {
    if (a == "--own-sizes") {
      own_sizes = true;
    } else if (a == "--short") {
      rounds = 1;
      settle = 2;
      samples = 1;
    } else {
      numbers.push_back(std::atoi(a.c_str()));
    }
  }
  if (numbers.size() > 0) rounds = std::max(1, numbers[0]);
  if (numbers.size() > 1) settle = std::max(1, numbers[1]);

  // An unmeasured start of the program gives the size its window has on this screen; the other
  // program's window gets the same, so both draw the same number of pixels.
  std::string size;
  if (!measure(programs[0], "", 1, 1, &size) || size.empty()) return 1;
  std::printf("window size: %s%s\n", size.c_str(), own_sizes ? " (minimal_webkit: its own)" : "");
  if (own_sizes) size.clear();

  std::vector<std::vector<Run>> runs(programs.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k : round_order(programs.size(), r)) {
      auto run = measure(programs[k], size, settle, samples, nullptr);
      if (!run) return 1;
      std::printf(
          "round %d %-8s shown RSS %6.1f MB USS %6.1f MB, hidden RSS %6.1f MB USS %6.1f MB\n",
          r + 1, programs[k].name.c_str(), run->shown.rss, run->shown.uss, run->hidden.rss,
          run->hidden.uss);
      std::fflush(stdout);
      runs[k].push_back(*run);
    }
  }
  auto med = [&](std::size_t k, Memory Run::*state, double Memory::*field) {
    std::vector<double> v;
    for (const auto& run : runs[k]) v.push_back(run.*state.*field);
    return median(v);
  };
  std::printf("UI process memory, median over %d rounds:\n", rounds);
  for (std::size_t k = 0; k < programs.size(); ++k) {
    std::printf("  %-8s shown RSS %6.1f MB USS %6.1f MB, hidden RSS %6.1f MB USS %6.1f MB\n",
                programs[k].name.c_str(), med(k, &Run::shown, &Memory::rss),
                med(k, &Run::shown, &Memory::uss), med(k, &Run::hidden, &Memory::rss),
                med(k, &Run::hidden, &Memory::uss));
  }
  for (std::size_t k = 0; k < programs.size(); ++k) {
    if (programs[k].minimal) continue;
    auto ratio = [&](Memory Run::*state, double Memory::*field) {
      return med(k, state, field) / med(1, state, field);
    };
    const double shown = ratio(&Run::shown, &Memory::rss);
    const double hidden = ratio(&Run::hidden, &Memory::rss);
    std::printf(
        "%s / minimal: shown RSS %.2f (USS %.2f), hidden RSS %.2f (USS %.2f) (target RSS <= 1.05 "
        "shown and hidden: %s)\n",
        programs[k].name.c_str(), shown, ratio(&Run::shown, &Memory::uss), hidden,
        ratio(&Run::hidden, &Memory::uss), shown <= 1.05 && hidden <= 1.05 ? "met" : "missed");
  }
  return 0;
}
