// Start-up: process start to the splash page's load-finished, the program against the smallest
// WebKitGTK program that loads the same page bytes (minimal_webkit), side by side in one run,
// alternating, several rounds; medians and their ratio. Run under scripts/with-display.sh.
//   startup_bench [rounds]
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

// One run of a program in fresh private folders; the time from spawn until it reported the
// splash page's load-finished.
std::optional<double> time_run(const std::string& program, const std::string& expected_url,
                               int round) {
  ScratchDir dir("norvu-bench");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  fs::create_directories(dir.path() / "reports");
  const fs::path report = dir.path() / "report.jsonl";
  write_control_file(dir.path() / "control.json",
                     EngineControl().listen_delay_ms(60000).heartbeat_ms(0));
  const std::string marker =
      "NORVU_BENCH_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(round);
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
      {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()},
      {"NORVU_TEST_REPORT", report.string()},
      {"NORVU_TEST_ENGINE_CONTROL", (dir.path() / "control.json").string()},
      {"NORVU_TEST_ENGINE_REPORTS", (dir.path() / "reports").string()},
      {"MINIMAL_WEBKIT_STAY", "1"}};
  std::vector<std::string> envp = build_env(env, {});
  envp.push_back(marker);
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<double> ms;
  {
    Child child({program}, envp, home, dir.path() / "out", dir.path() / "err");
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
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::unique_ptr<PortLock> lock;
  const bool isolated = own_network_namespace();
  if (!isolated) lock = std::make_unique<PortLock>();
  std::printf("engine port: %s\n",
              isolated ? "private network namespace" : "shared, under the port lock");
  const std::string bus = parent("DBUS_SESSION_BUS_ADDRESS").value_or("");
  const bool bus_kept = !bus.empty() && (!isolated || bus.find("abstract=") == std::string::npos);
  std::printf("session bus: %s\n", bus_kept ? bus.c_str() : "none");
  const std::string norvu = NORVU_BINARY;
  const std::string minimal = std::string(NORVU_BUILD_DIR) + "/bench/minimal_webkit";
  const std::string splash(norvu_lib::config::kSplashUrl);
  // One unmeasured round of each warms the page cache for both alike.
  (void)time_run(norvu, splash, 0);
  (void)time_run(minimal, "minimal://app/index.html", 0);
  std::vector<double> norvu_ms, minimal_ms;
  for (int i = 1; i <= rounds; ++i) {
    auto a = time_run(norvu, splash, i);
    auto b = time_run(minimal, "minimal://app/index.html", i);
    if (!a || !b) {
      std::fprintf(stderr, "round %d: a program never reported load-finished\n", i);
      return 1;
    }
    norvu_ms.push_back(*a);
    minimal_ms.push_back(*b);
    std::printf("round %d: norvu %.1f ms, minimal %.1f ms\n", i, *a, *b);
  }
  const double a = median(norvu_ms), b = median(minimal_ms);
  std::printf(
      "median start to splash load-finished over %d rounds: norvu %.1f ms, minimal WebKitGTK %.1f "
      "ms, ratio %.2f (target <= 1.20)\n",
      rounds, a, b, a / b);
  return 0;
}
