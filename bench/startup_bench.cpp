// Start-up: process start to the splash page's load-finished, the program against the smallest
// WebKitGTK program that loads the same page bytes (minimal_webkit), side by side in one run,
// several rounds in which the two take turns going first; medians and their ratio. Every start is
// a first start, in fresh private folders; with --later every start finds the folders an earlier
// (unmeasured) start of the same program left, as on most days. With --before <binary> an earlier
// build of the program takes its turn too. Run under scripts/with-display.sh.
//   startup_bench [rounds (7)] [--later] [--before <binary>] [--short]
//
// The program starts its engine on the fixed engine port. As root the bench moves itself into a
// network namespace of its own first, so its engines never meet anyone else's; otherwise it takes
// the shared port lock for the whole run.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/context.h"
#include "support/engine_control.h"

using namespace norvu_test;
namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

std::optional<std::string> parent(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

bool own_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

// The private folders of one program's runs.
struct Folders {
  ScratchDir dir{"norvu-bench"};
  Folders() {
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "runtime");
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    fs::create_directories(dir.path() / "reports");
  }
};

// One run of a program in the folders; the time from spawn until it reported the splash page's
// load-finished.
std::optional<double> time_run(const std::string& program, const std::string& expected_url,
                               const Folders& folders, const std::string& run) {
  const fs::path& dir = folders.dir.path();
  const fs::path home = dir / "home";
  const fs::path report = dir / "report.jsonl";
  fs::remove(report);
  write_control_file(dir / "control.json", EngineControl().listen_delay_ms(60000).heartbeat_ms(0));
  const std::string marker = "NORVU_BENCH_RUN=" + std::to_string(::getpid()) + "-" + run;
  std::optional<std::string> bus = parent("DBUS_SESSION_BUS_ADDRESS");
  // An abstract socket lives in the network namespace the bench has left.
  if (bus && bus->find("abstract=") != std::string::npos) bus.reset();
  EnvEntries env = {
      {"PATH", parent("PATH").value_or("/usr/bin:/bin")},
      {"LANG", "C.UTF-8"},
      {"DISPLAY", parent("DISPLAY")},
      {"XAUTHORITY", parent("XAUTHORITY")},
      {"DBUS_SESSION_BUS_ADDRESS", bus},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", parent("WEBKIT_DISABLE_DMABUF_RENDERER").value_or("1")},
      {"NO_AT_BRIDGE", "1"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
      {"NORVU_TEST_REPORT", report.string()},
      {"NORVU_TEST_ENGINE_CONTROL", (dir / "control.json").string()},
      {"NORVU_TEST_ENGINE_REPORTS", (dir / "reports").string()},
      {"MINIMAL_WEBKIT_STAY", "1"}};
  std::vector<std::string> envp = build_env(env, {});
  envp.push_back(marker);
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<double> ms;
  {
    Child child({program}, envp, home, dir / "out", dir / "err");
    const std::string needle = "\"url\":\"" + expected_url + "\"";
    if (poll_until(
            [&] {
              const std::string text = read_file(report);
              return text.find("load-finished") != std::string::npos &&
                     text.find(needle) != std::string::npos;
            },
            60s, 2ms)) {
      ms = Ms(std::chrono::steady_clock::now() - t0).count();
    }
  }
  // The engine outlives the program by design; it carries the run's marker.
  kill_processes_with_env(marker);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  bool later = false;
  struct Program {
    std::string name, binary, url;
  };
  const std::string splash(norvu_lib::config::kSplashUrl);
  std::vector<Program> programs = {
      {"norvu", NORVU_BENCH_PROGRAM, splash},
      {"minimal", std::string(NORVU_BUILD_DIR) + "/bench/minimal_webkit",
       "minimal://app/index.html"}};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--later") == 0) {
      later = true;
    } else if (std::strcmp(argv[i], "--short") == 0) {
      rounds = 2;
    } else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      programs.push_back({"before", argv[++i], splash});
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  std::unique_ptr<PortLock> lock;
  const bool isolated = own_network_namespace();
  if (!isolated) lock = std::make_unique<PortLock>();
  std::printf("engine port: %s\n",
              isolated ? "private network namespace" : "shared, under the port lock");
  const std::string bus = parent("DBUS_SESSION_BUS_ADDRESS").value_or("");
  const bool bus_kept = !bus.empty() && (!isolated || bus.find("abstract=") == std::string::npos);
  std::printf("session bus: %s\n", bus_kept ? bus.c_str() : "none");
  std::printf("%s start\n", later ? "later" : "first");

  const std::size_t n = programs.size();
  // With --later each program keeps its folders from one run to the next.
  std::vector<std::unique_ptr<Folders>> kept(n);
  auto run = [&](std::size_t k, const std::string& name) {
    std::unique_ptr<Folders> fresh;
    const Folders* folders = kept[k].get();
    if (!folders) {
      fresh = std::make_unique<Folders>();
      folders = fresh.get();
      if (later) kept[k] = std::move(fresh);
    }
    return time_run(programs[k].binary, programs[k].url, *folders, name);
  };
  // One unmeasured round warms the page cache for all alike (and, with --later, makes the
  // folders the measured starts find).
  for (std::size_t k = 0; k < n; ++k) (void)run(k, "warm-" + std::to_string(k));
  std::vector<std::vector<double>> ms(n);
  for (int i = 1; i <= rounds; ++i) {
    // Each round another program goes first.
    std::vector<double> got(n);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = (j + static_cast<std::size_t>(i)) % n;
      auto t = run(k, std::to_string(i) + "-" + std::to_string(k));
      if (!t) {
        std::fprintf(stderr, "round %d: %s never reported load-finished\n", i,
                     programs[k].name.c_str());
        return 1;
      }
      got[k] = *t;
      ms[k].push_back(*t);
    }
    std::printf("round %d (%s first):", i, programs[static_cast<std::size_t>(i) % n].name.c_str());
    for (std::size_t k = 0; k < n; ++k)
      std::printf(" %s %.1f ms", programs[k].name.c_str(), got[k]);
    std::printf("\n");
    std::fflush(stdout);
  }
  const double minimal = median(ms[1]);
  std::printf("median start to splash load-finished over %d rounds:", rounds);
  for (std::size_t k = 0; k < n; ++k) {
    std::printf(" %s %.1f ms", programs[k].name.c_str(), median(ms[k]));
  }
  std::printf("\n");
  for (std::size_t k = 0; k < n; ++k) {
    if (k == 1) continue;
    // The ratio within each round as well: on a machine whose load drifts, neighbours in time
    // compare better than medians taken apart.
    std::vector<double> per_round;
    for (std::size_t r = 0; r < ms[k].size(); ++r) per_round.push_back(ms[k][r] / ms[1][r]);
    const double ratio = median(ms[k]) / minimal;
    std::printf(
        "ratio %s / minimal WebKitGTK: %.2f, median of the rounds' ratios %.2f (target <= 1.05: "
        "%s)\n",
        programs[k].name.c_str(), ratio, median(per_round), ratio <= 1.05 ? "met" : "missed");
  }
  return 0;
}
