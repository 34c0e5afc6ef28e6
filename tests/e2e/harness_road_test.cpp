// The whole road: the program shows its splash page, starts the engine from the resources folder
// beside it, sends the main window to the engine's interface, and that page calls a command
// through the bridge, while the same page framed from another origin is refused.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/context.h"
#include "support/e2e_harness.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

TEST(WholeRoad, SplashThenTheEnginePageCallsACommandThroughTheBridge) {
  // The page reports the command's reply, then what it shows for the interface and the gallery;
  // last it frames itself from 127.0.0.1, an origin the program's permission check refuses, and
  // the framed copy reports what its call got.
  const char* script =
      "if (window.top !== window) {\n"
      "  report('framed', await invoke('get_os_username', {}).then((v) => 'answered ' + v,\n"
      "                                                           (e) => String(e)));\n"
      "  return;\n"
      "}\n"
      "report('ui_heartbeat', await invoke('ui_heartbeat', {}));\n"
      "const view = () => document.getElementById('view').textContent;\n"
      "report('view', view());\n"
      "const moved = new Promise((r) => addEventListener('hashchange', r, {once: true}));\n"
      "location.hash = '#/gallery';\n"
      "await moved;\n"
      "report('gallery-view', view());\n"
      "const frame = document.createElement('iframe');\n"
      "frame.src = 'http://127.0.0.1:8555/';\n"
      "document.body.appendChild(frame);";
  // The engine answers nothing until the splash page has finished loading, however long a loaded
  // machine takes to show it; the page keeps its ordinary heartbeat, or the monitor would reload
  // it.
  NorvuProcess norvu({.control = EngineControl().stop_answering().script(script)});
  const std::string splash(norvu_lib::config::kSplashUrl);

  ASSERT_TRUE(norvu.wait_window("main", "created", 60s));
  ASSERT_TRUE(norvu.wait_window("main", "load-finished", 60s, [&](const Json& f) {
    return f.value("url", "") == splash;
  })) << "the splash page never loaded";
  norvu.set_control(EngineControl().script(script));
  EXPECT_TRUE(norvu.wait_log(R"(norvu Desktop starting\.\.\. \(autostart=false\))", 10s));
  EXPECT_NE(norvu.log_text().find("norvu Desktop starting..."), std::string::npos)
      << "the log file is not where the program's log belongs";

  // The engine started by the program, from the resources folder beside it.
  auto start = norvu.engine().wait_start(1, 60s);
  ASSERT_TRUE(start) << "the program never started the engine";
  const auto jar = (fs::path(NORVU_BUILD_DIR) / "resources" / "core.bin").string();
  const auto& argv = (*start)["argv"];
  ASSERT_EQ(argv.size(), 7u) << argv.dump();
  EXPECT_EQ(argv[0], "-XX:TieredStopAtLevel=1");
  EXPECT_EQ(argv[1], "-XX:+UseSerialGC");
  EXPECT_EQ(argv[2], "-Xms256m");
  EXPECT_EQ(argv[3], "-XX:+ExitOnOutOfMemoryError");
  EXPECT_TRUE(argv[4].get<std::string>().starts_with("-XX:ErrorFile=")) << argv[4];
  EXPECT_TRUE(argv[4].get<std::string>().ends_with("/hs_err_pid%p.log")) << argv[4];
  EXPECT_EQ(argv[5], "-jar");
  EXPECT_EQ(argv[6], jar);
  EXPECT_EQ((*start)["cmdline"][0],
            (fs::path(NORVU_BUILD_DIR) / "resources" / "jre-minimal" / "bin" / "java").string());
  EXPECT_EQ((*start)["env"]["NORVU_PORT"], "8555");
  EXPECT_EQ((*start)["env"]["NORVU_DESKTOP"], "true");

  auto page = norvu.wait_window("main", "load-finished", 90s, [](const Json& f) {
    return f.value("url", "").rfind("http://localhost:8555", 0) == 0;
  });
  ASSERT_TRUE(page) << "the main window never showed the engine's interface";

  auto heartbeat = norvu.engine().wait_result("ui_heartbeat", 30s);
  ASSERT_TRUE(heartbeat) << "the page's command never answered";
  EXPECT_TRUE((*heartbeat)["value"].is_null());
  EXPECT_EQ((*heartbeat)["page"], "http://localhost:8555/");
  auto view = norvu.engine().wait_result("view", 30s);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["value"], "norvu engine (stand-in)");
  auto gallery = norvu.engine().wait_result("gallery-view", 30s);
  ASSERT_TRUE(gallery);
  EXPECT_EQ((*gallery)["value"], "gallery");
  EXPECT_TRUE(norvu.engine().results_named("no-bridge").empty());
  // The program installed its own permission check in front of its commands.
  auto framed = norvu.engine().wait_result("framed", 30s);
  ASSERT_TRUE(framed) << "the framed page never reported";
  EXPECT_EQ((*framed)["page"], "http://127.0.0.1:8555/");
  EXPECT_EQ((*framed)["value"], "Command get_os_username not allowed by ACL");
  for (const Json& r : norvu.engine().results_named("rejection")) {
    EXPECT_EQ(r["page"], "http://127.0.0.1:8555/") << "the engine's own page was refused: " << r;
  }

  // The splash came first, then the engine's page.
  auto facts = norvu.window_facts();
  auto index_of = [&](const std::function<bool(const Json&)>& match) {
    for (std::size_t i = 0; i < facts.size(); ++i) {
      if (match(facts[i])) return static_cast<long>(i);
    }
    return -1L;
  };
  long splash_at = index_of([&](const Json& f) {
    return f.value("event", "") == "load-finished" && f.value("url", "") == splash;
  });
  long page_at = index_of([](const Json& f) {
    return f.value("event", "") == "load-finished" &&
           f.value("url", "").rfind("http://localhost:8555", 0) == 0;
  });
  EXPECT_LT(splash_at, page_at);

  // Both of the engine's streams reached its log file.
  auto pid = (*start)["pid"].get<long long>();
  EXPECT_TRUE(poll_until(
      [&] {
        auto log = read_file(norvu.engine_log());
        return log.find(fmt::format("STANDIN-STDOUT {}", pid)) != std::string::npos &&
               log.find(fmt::format("STANDIN-STDERR {}", pid)) != std::string::npos;
      },
      10s));
  norvu.screenshot("engine-page");
}

}  // namespace
}  // namespace norvu_test
