// Start-up: process start to the splash page's load-finished, the program against the smallest
// WebKitGTK program that loads the same page bytes (minimal_webkit), side by side in one run,
// alternating, several rounds; medians and their ratio. Run under scripts/with-display.sh.
//   startup_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/context.h"
#include "support/e2e_harness.h"
#include "support/engine_control.h"

using namespace norvu_test;
namespace fs = std::filesystem;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

std::optional<std::string> parent(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

bool report_has_load(const fs::path& report) {
  return read_file(report).find("\"load-finished\"") != std::string::npos;
}

std::optional<double> time_norvu() {
  NorvuProcess norvu(
      {.control = EngineControl().listen_delay_ms(60000).heartbeat_ms(0), .start = false});
  const auto t0 = std::chrono::steady_clock::now();
  norvu.start();
  const std::string splash(norvu_lib::config::kSplashUrl);
  if (!poll_until(
          [&] {
            for (const auto& f : norvu.window_facts()) {
              if (f.value("event", "") == "load-finished" && f.value("url", "") == splash)
                return true;
            }
            return false;
          },
          60s, 2ms)) {
    return std::nullopt;
  }
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

std::optional<double> time_minimal() {
  ScratchDir dir("norvu-bench-minimal");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  const fs::path report = dir.path() / "report.jsonl";
  EnvEntries env = {
      {"PATH", parent("PATH").value_or("/usr/bin:/bin")},
      {"LANG", "C.UTF-8"},
      {"DISPLAY", parent("DISPLAY")},
      {"XAUTHORITY", parent("XAUTHORITY")},
      {"DBUS_SESSION_BUS_ADDRESS", parent("DBUS_SESSION_BUS_ADDRESS")},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", parent("WEBKIT_DISABLE_DMABUF_RENDERER").value_or("1")},
      {"NO_AT_BRIDGE", "1"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()},
      {"NORVU_TEST_REPORT", report.string()},
      {"MINIMAL_WEBKIT_STAY", "1"}};
  const auto t0 = std::chrono::steady_clock::now();
  Child child({std::string(NORVU_BUILD_DIR) + "/bench/minimal_webkit"}, build_env(env, {}), home,
              dir.path() / "out", dir.path() / "err");
  if (!poll_until([&] { return report_has_load(report); }, 60s, 2ms)) return std::nullopt;
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  PortLock lock;  // the program starts an engine on the shared port
  std::vector<double> norvu_ms, minimal_ms;
  // One unmeasured round of each warms the page cache for both alike.
  (void)time_norvu();
  (void)time_minimal();
  for (int i = 0; i < rounds; ++i) {
    auto a = time_norvu();
    auto b = time_minimal();
    if (!a || !b) {
      std::fprintf(stderr, "round %d: a program never reported load-finished\n", i + 1);
      return 1;
    }
    norvu_ms.push_back(*a);
    minimal_ms.push_back(*b);
    std::printf("round %d: norvu %.1f ms, minimal %.1f ms\n", i + 1, *a, *b);
  }
  const double a = median(norvu_ms), b = median(minimal_ms);
  std::printf(
      "median start to splash load-finished: norvu %.1f ms, minimal WebKitGTK %.1f ms, ratio %.2f "
      "(target <= 1.20)\n",
      a, b, a / b);
  return 0;
}
