// The real program under a display: closing "main" hides it, the tray menu (driven through the
// menu model the program exports on the session bus) brings it back, opens the gallery once, and
// quits with or without the running-jobs question.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/desktop_tools.h"
#include "support/e2e_harness.h"
#include "support/engine_control.h"

namespace norvu_test {
namespace {

// The toplevel X window of a labelled window: the program's visible window with that title whose
// size is the one the window reported (GTK's helper windows carry the program's name too).
std::vector<std::string> toplevel(const NorvuProcess& p, const std::string& label,
                                  const std::string& title) {
  std::vector<std::string> out;
  auto fact = p.last_visibility(label);
  if (!fact) return out;
  const std::string size = "Geometry: " + std::to_string((*fact)["width"].get<int>()) + "x" +
                           std::to_string((*fact)["height"].get<int>());
  for (const auto& w : visible_windows(p.pid(), title)) {
    auto geometry = run_tool({"xdotool", "getwindowgeometry", w});
    if (geometry && geometry->find(size) != std::string::npos) out.push_back(w);
  }
  return out;
}

bool visible(const NorvuProcess& p, const std::string& label, bool want) {
  auto v = p.last_visibility(label);
  return v && (*v)["visible"] == want;
}

struct Shell : ::testing::Test {
  std::unique_ptr<NorvuProcess> p;
  std::string owner;

  void start(EngineControl control = {}) {
    NorvuOptions o;
    o.env = {{"LANGUAGE", "en"}};
    o.control = std::move(control);
    p = std::make_unique<NorvuProcess>(std::move(o));
    ASSERT_TRUE(p->wait_window("main", "load-finished", 60s, [](const Json& f) {
      return f.value("url", "").rfind("http://localhost:8555", 0) == 0;
    })) << "the engine's interface never loaded";
    std::optional<std::string> found;
    ASSERT_TRUE(poll_until([&] { return (found = menu_owner(p->pid())).has_value(); }, 20s, 200ms))
        << "the tray menu was not exported on the session bus";
    owner = *found;
  }
};

TEST_F(Shell, CloseHidesMainAndTheTrayBringsItBack) {
  start();
  ASSERT_TRUE(poll_until([&] { return visible(*p, "main", true); }, 20s));
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : toplevel(*p, "main", "norvu")) send_close(w);
        return visible(*p, "main", false);
      },
      60s, 200ms));
  EXPECT_TRUE(p->running());
  EXPECT_TRUE(p->engine_pid().has_value());

  ASSERT_TRUE(click_menu_item(owner, "Open norvu"));
  EXPECT_TRUE(poll_until([&] { return visible(*p, "main", true); }, 10s));
  EXPECT_TRUE(p->running());
}

TEST_F(Shell, GalleryOpensOnceAndASecondRequestReusesIt) {
  start();
  ASSERT_TRUE(click_menu_item(owner, "norvu Gallery"));
  auto loaded = p->wait_window("gallery", "load-finished", 30s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["url"], "http://localhost:8555/#/gallery");

  // Hide "main" first: the menu's choices are handled in order, so once "main" is shown again by
  // the choice after it, the second gallery request has been handled too.
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& w : toplevel(*p, "main", "norvu")) send_close(w);
        return visible(*p, "main", false);
      },
      60s, 200ms));
  ASSERT_TRUE(click_menu_item(owner, "norvu Gallery"));
  ASSERT_TRUE(click_menu_item(owner, "Open norvu"));
  ASSERT_TRUE(poll_until([&] { return visible(*p, "main", true); }, 10s));
  int created = 0, loads = 0;
  for (const auto& f : p->window_facts()) {
    if (f.value("label", "") != "gallery") continue;
    if (f.value("event", "") == "created") ++created;
    if (f.value("event", "") == "load-finished") ++loads;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(visible_windows(p->pid(), "norvu Gallery").empty());
}

TEST_F(Shell, QuitWithoutJobsStopsTheEngineAndExitsZero) {
  start();
  auto engine = p->engine_pid();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(click_menu_item(owner, "Quit"));
  EXPECT_EQ(p->wait_exit(20s), 0);
  EXPECT_TRUE(p->engine().wait_event("shutdown", 10s));
  EXPECT_TRUE(poll_until([&] { return !process_alive(*engine); }, 10s));
}

TEST_F(Shell, QuitWithRunningJobsAsksCancelKeepsEverythingConfirmQuits) {
  EngineControl control;
  EngineReply three;
  three.body = "3";
  control.reply("/api/v2/system/jobs/running-count", three);
  start(control);
  auto engine = p->engine_pid();
  ASSERT_TRUE(engine);

  ASSERT_TRUE(click_menu_item(owner, "Quit"));
  std::vector<std::string> question;
  ASSERT_TRUE(poll_until(
      [&] { return !(question = visible_windows(p->pid(), "Quit norvu")).empty(); }, 10s))
      << "no question was shown";
  // Closing the question is the cancelling answer. A question that is mapped but not yet
  // listening for the request ignores it: ask again until it is gone.
  ASSERT_TRUE(poll_until(
      [&] {
        auto open = visible_windows(p->pid(), "Quit norvu");
        for (const auto& w : open) send_close(w);
        return open.empty();
      },
      60s, 200ms));
  EXPECT_FALSE(p->wait_exit(2s).has_value());
  EXPECT_TRUE(process_alive(*engine));
  EXPECT_TRUE(p->engine().events_named("shutdown").empty());

  ASSERT_TRUE(click_menu_item(owner, "Quit"));
  ASSERT_TRUE(poll_until(
      [&] { return !(question = visible_windows(p->pid(), "Quit norvu")).empty(); }, 10s));
  // The confirming button is the question's default.
  run_tool({"xdotool", "windowfocus", "--sync", question.back()});
  run_tool({"xdotool", "key", "--window", question.back(), "Return"});
  EXPECT_EQ(p->wait_exit(20s), 0);
  EXPECT_TRUE(p->engine().wait_event("shutdown", 10s));
  EXPECT_TRUE(poll_until([&] { return !process_alive(*engine); }, 10s));
}

TEST(ShellWatchdog, HungMainThreadEndsTheProgramWithThree) {
  NorvuOptions o;
  // Test-only switches of the watchdog: a 100 ms check interval, and a main loop that hangs.
  o.env = {{"NORVU_TEST_WATCHDOG_INTERVAL_MS", "100"}, {"NORVU_TEST_BLOCK_MAIN_THREAD", "1"}};
  NorvuProcess p(std::move(o));
  EXPECT_EQ(p.wait_exit(60s), 3);
  const std::string log = p.log_text();
  // Three and nine of the test's 100 ms checks.
  const auto warn = log.find("[WATCHDOG] main thread slow for 300ms (last app-window step: )");
  const auto error = log.find(
      "[WATCHDOG] main thread not responding for 900ms (last app-window step: ) \u2014 exiting");
  EXPECT_NE(warn, std::string::npos) << log;
  EXPECT_NE(error, std::string::npos) << log;
  EXPECT_LT(warn, error);
}

}  // namespace
}  // namespace norvu_test
