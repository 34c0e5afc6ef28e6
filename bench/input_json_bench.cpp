// Reading large outside JSON: one page call with many argument keys (the message's text read as
// the bridge reads it, then the command run through the dispatcher), and the start-up reads of the
// workspace configuration with as many extra keys and the window-state file with a third as many
// labels. Each at 30,000 and at 300,000 keys, several rounds, medians and the ratio of the larger
// to the smaller.
//   input_json_bench [rounds (5)] [--ordered] [--program] [--short]
// With --ordered, the same page call is timed with the order-keeping reader too (30,000 keys only:
// at 300,000 it runs for minutes). With --program, the program itself is started (autostart, under
// scripts/with-display.sh) with both files, and the time to its "Workspace:" line is given, next
// to a start without them. --short: one round at 3,000 and 30,000 keys.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/gtk/window_state.h"
#include "workspace/workspace.h"

#ifdef NORVU_BENCH_HAS_TEST_SUPPORT
#include "support/e2e_harness.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"
#endif

namespace fs = std::filesystem;
namespace nl = norvu_lib;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

std::string page_call(std::size_t keys) {
  std::string text = R"({"cmd":"ui_heartbeat","origin":"norvu://localhost","args":{)";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"key" + std::to_string(i * 7919 % keys) + "\":" + std::to_string(i);
  }
  return text + "}}";
}

std::string workspace_config(const fs::path& folder, std::size_t keys) {
  std::string text = "{\"workspace_path\":\"" + folder.string() +
                     "\",\"created_at\":\"2026-03-01T09:30:15+00:00\",\"version\":\"2.2.5403\"";
  for (std::size_t i = 0; i < keys; ++i) text += ",\"extra" + std::to_string(i) + "\":1";
  return text + "}";
}

std::string window_state(std::size_t labels) {
  std::string text = "{";
  for (std::size_t i = 0; i < labels; ++i) {
    if (i) text += ',';
    text += "\"window-" + std::to_string(i) + R"(":{"width":800,"height":600,"maximized":false})";
  }
  return text + "}";
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef NORVU_BENCH_HAS_TEST_SUPPORT
  (void)argc;
  (void)argv;
  std::puts("input_json_bench needs the test support (configure with the tests)");
  return 2;
#else
  int rounds = 5;
  bool ordered = false;
  bool program = false;
  std::size_t sizes[] = {30000, 300000};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ordered") == 0) {
      ordered = true;
    } else if (std::strcmp(argv[i], "--program") == 0) {
      program = true;
    } else if (std::strcmp(argv[i], "--short") == 0) {
      rounds = 1;
      sizes[0] = 3000;
      sizes[1] = 30000;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  nl::log::init({.file = {}, .to_stdout = false});

  norvu_test::FakeApp fake;
  double call_ms[2] = {}, start_ms[2] = {};
  for (int s = 0; s < 2; ++s) {
    const std::size_t n = sizes[s];
    const std::string message = page_call(n);
    std::vector<double> calls;
    for (int r = 0; r < rounds; ++r) {
      calls.push_back(time_ms([&] {
        auto parsed = nl::parse_json(message);
        if (!parsed) std::abort();
        nl::InputJson args = std::move((*parsed)["args"]);
        bool replied = false;
        nl::invoke_handler(fake.app, "ui_heartbeat", args,
                           [&](nl::Result<nl::Json> res) { replied = res.ok(); });
        if (!replied) std::abort();
      }));
    }
    call_ms[s] = median(calls);
    std::vector<double> reads;
    for (int r = 0; r < rounds; ++r) {
      reads.push_back(time_ms([&] {
        if (!nl::parse_json(message)) std::abort();
      }));
    }
    std::printf("%zu keys: reading the message alone %.1f ms\n", n, median(reads));

    norvu_test::TemporaryHome home("norvu-bench-json");
    const fs::path folder = home.root() / "workspace";
    fs::create_directories(folder / ".norvu");
    write(home.config() / "norvu" / ".norvu-config.json", workspace_config(folder, n));
    const fs::path state_file = home.root() / "window-state.json";
    // A third as many labels: 300,000 entries would pass the file's size cap, and be refused
    // unread (which is what the cap is for).
    write(state_file, window_state(n / 3));
    std::vector<double> starts;
    for (int r = 0; r < rounds; ++r) {
      starts.push_back(time_ms([&] {
        auto ws =
            nl::workspace::workspace_path_for_start(*home.services().paths, *home.services().clock);
        if (!ws) {
          std::fprintf(stderr, "workspace: %s\n", ws.error().c_str());
          std::abort();
        }
        nl::platform::gtk::WindowStateStore store(state_file);
        if (!store.get("window-0")) {
          std::fprintf(stderr, "the window state was not read\n");
          std::abort();
        }
      }));
    }
    start_ms[s] = median(starts);
    std::printf("%zu keys: page call %.1f ms (%zu bytes), start-up reads %.1f ms\n", n, call_ms[s],
                message.size(), start_ms[s]);
  }
  std::printf("ratio %zu / %zu keys: page call %.1fx, start-up reads %.1fx (target at most 15x)\n",
              sizes[1], sizes[0], call_ms[1] / call_ms[0], start_ms[1] / start_ms[0]);

  if (ordered) {
    const std::string message = page_call(sizes[0]);
    const double ms = time_ms([&] {
      nl::Json parsed = nl::Json::parse(message);
      if (parsed["args"].size() != sizes[0]) std::abort();
    });
    std::printf("order-keeping reader, %zu keys: %.1f ms\n", sizes[0], ms);
  }

  if (program) {
    using namespace std::chrono_literals;
    for (const std::size_t n : {std::size_t(0), sizes[0], sizes[1]}) {
      std::vector<double> runs;
      for (int r = 0; r < rounds; ++r) {
        norvu_test::NorvuProcess norvu({.args = {"--autostart"},
                                        .control = norvu_test::EngineControl().heartbeat_ms(0),
                                        .start = false});
        const fs::path folder = norvu.home() / "workspace";
        fs::create_directories(folder / ".norvu");
        write(norvu.config_home() / "norvu" / ".norvu-config.json", workspace_config(folder, n));
        if (n > 0) write(norvu.window_state_file(), window_state(n / 3));
        const auto t0 = std::chrono::steady_clock::now();
        norvu.start();
        if (!norvu.wait_log("Workspace: ", 120s)) {
          std::fprintf(stderr, "%zu keys: the program never reached its workspace\n%s\n", n,
                       norvu.stderr_text().c_str());
          return 1;
        }
        runs.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      }
      std::printf("program start with %zu keys: %.1f ms to the workspace line\n", n, median(runs));
      std::fflush(stdout);
    }
  }
  return 0;
#endif
}
