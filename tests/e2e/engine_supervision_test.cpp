// The engine supervisor in the real program with the stand-in engine: the first start and the
// engine's command, the page's view of the port and the launch secret, and the restart after the
// engine died or froze.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "config/context.h"
#include "support/e2e_harness.h"
#include "support/program/test_timings.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

const std::string kSplash(norvu_lib::config::kSplashUrl);

bool is_engine_page(const Json& f) {
  return f.value("event", "") == "load-finished" &&
         f.value("url", "").rfind("http://localhost:8555", 0) == 0;
}
bool is_splash(const Json& f) {
  return f.value("event", "") == "load-finished" && f.value("url", "") == kSplash;
}

// Index of the first fact of "main" after `after` that matches, once it was written.
std::optional<std::size_t> wait_main_fact(const NorvuProcess& norvu, long after,
                                          const std::function<bool(const Json&)>& match,
                                          Clock::duration timeout) {
  std::optional<std::size_t> found;
  poll_until(
      [&] {
        auto facts = norvu.window_facts();
        for (std::size_t i = static_cast<std::size_t>(after + 1); i < facts.size(); ++i) {
          if (facts[i].value("label", "") == "main" && match(facts[i])) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeout, 100ms);
  return found;
}

TEST(EngineSupervision, FirstStartShowsTheSplashThenTheEngineWithTheExactCommand) {
  // The engine answers nothing until the splash page has finished loading, however long a loaded
  // machine takes to show it.
  const auto control = EngineControl().heartbeat_ms(0).script(
      "report('port', await invoke('get_sidecar_port', {}));\n"
      "report('secret', await invoke('engine_launch_secret', {}));");
  NorvuProcess norvu({.control = EngineControl(control).stop_answering()});
  auto splash = wait_main_fact(norvu, -1, is_splash, 60s);
  ASSERT_TRUE(splash) << "the splash page never loaded";
  norvu.set_control(control);
  auto page = wait_main_fact(norvu, static_cast<long>(*splash), is_engine_page, 90s);
  ASSERT_TRUE(page) << "the main window never went from the splash to the engine";

  auto start = norvu.engine().wait_start(1, 10s);
  ASSERT_TRUE(start);
  const fs::path res = fs::path(NORVU_BUILD_DIR) / "resources";
  const fs::path data = norvu.home() / ".norvu" / "data";
  EXPECT_EQ((*start)["cmdline"],
            Json::array({(res / "jre-minimal" / "bin" / "java").string(), "-XX:TieredStopAtLevel=1",
                         "-XX:+UseSerialGC", "-Xms256m", "-XX:+ExitOnOutOfMemoryError",
                         "-XX:ErrorFile=" + (data / "hs_err_pid%p.log").string(), "-jar",
                         (res / "core.bin").string()}));
  const Json& env = (*start)["env"];
  EXPECT_EQ(env["NORVU_PORT"], "8555");
  EXPECT_EQ(env["NORVU_DESKTOP"], "true");
  EXPECT_EQ(env["NORVU_EXE"], NORVU_TEST_PROGRAM);
  EXPECT_EQ(env["NORVU_PLUGINS_DIR"], (res / "plugins").string());
  ASSERT_TRUE(env["NORVU_WORKSPACE"].is_string());
  EXPECT_EQ((*start)["cwd"], env["NORVU_WORKSPACE"]) << "the engine runs in the workspace";
  EXPECT_TRUE(env.contains("NORVU_SHELL_EXECUTABLE"));

  auto port = norvu.engine().wait_result("port", 30s);
  ASSERT_TRUE(port);
  EXPECT_EQ((*port)["value"], 8555);
  auto secret = norvu.engine().wait_result("secret", 10s);
  ASSERT_TRUE(secret);
  ASSERT_TRUE((*secret)["value"].is_string());
  EXPECT_TRUE(std::regex_match((*secret)["value"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ((*secret)["value"], env["NORVU_LAUNCH_SECRET"]);

  EXPECT_TRUE(norvu.wait_log(R"(Engine answered after \d+ms)", 5s));
  EXPECT_TRUE(norvu.wait_log(R"(WebView redirected to http://localhost:8555$)", 5s));
  EXPECT_TRUE(norvu.wait_stderr(
      fmt::format(R"(\[SIDECAR\] java pid={}$)", (*start)["pid"].get<long long>()), 5s));
  EXPECT_EQ(norvu.engine_starts(), 1u);
}

TEST(EngineSupervision, ADeadOrFrozenEngineIsReplacedOnceThroughTheSplashPage) {
  for (int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(strsignal(sig));
    NorvuProcess norvu({.control = EngineControl().heartbeat_ms(0)});
    auto page = wait_main_fact(norvu, -1, is_engine_page, 90s);
    ASSERT_TRUE(page);
    auto first = norvu.engine().wait_start(1, 10s);
    ASSERT_TRUE(first);
    auto old_pid = static_cast<pid_t>((*first)["pid"].get<long long>());

    ASSERT_TRUE(norvu.signal_engine(sig));
    // The test build's few failed probes (each up to 3.3 s against a frozen engine), then the
    // splash.
    auto splash = wait_main_fact(norvu, static_cast<long>(*page), is_splash, 90s);
    ASSERT_TRUE(splash) << "main never went back to the splash page";
    auto second = norvu.engine().wait_start(2, 60s);
    ASSERT_TRUE(second) << "no new engine";
    auto back = wait_main_fact(norvu, static_cast<long>(*splash), is_engine_page, 90s);
    ASSERT_TRUE(back) << "main never returned to the engine";

    EXPECT_EQ(norvu.engine_starts(), 2u);
    // The line says how long the engine was silent: the failed probes one period apart, and
    // against a frozen engine each of them also waits out its 3 s read time-out.
    const auto timings = test_engine_timings();
    const auto probe = timings.probe_period + (sig == SIGSTOP ? 3s : 0s);
    const auto least =
        std::chrono::floor<std::chrono::seconds>(probe * timings.restart_after_failures);
    const std::regex outage(R"(not answering for (\d+)s — restarting it)");
    const std::string text = norvu.log_text();
    std::vector<int> silent;
    for (std::sregex_iterator it(text.begin(), text.end(), outage), end; it != end; ++it) {
      silent.push_back(std::stoi((*it)[1]));
    }
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_GE(silent[0], least.count());
    EXPECT_TRUE(poll_until([&] { return !process_alive(old_pid); }, 10s))
        << "the old engine still runs";
    if (sig == SIGSTOP) {
      EXPECT_TRUE(norvu.wait_log(R"(Port 8555 freed in \d+ms)", 5s));
      EXPECT_TRUE(norvu.wait_log(fmt::format("Killing orphan java sidecar PID={}", old_pid), 1s));
    }
  }
}

}  // namespace
}  // namespace norvu_test
