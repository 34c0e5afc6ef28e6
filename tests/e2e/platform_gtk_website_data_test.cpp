// The engine's pages keep their logins and settings across a quit and a new start of the program:
// cookies (one set by the engine's answer, one by the page) and the page's local storage live in
// the program's data folder, not in the web views' memory.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/desktop_tools.h"
#include "support/e2e_harness.h"
#include "support/engine_control.h"

namespace norvu_test {
namespace {

// The engine's login: only the engine's requests show it, the page cannot read it.
constexpr const char* kSessionCookie = "engine_session=s1; Max-Age=86400; Path=/; HttpOnly";

// Quits through the tray menu, as a user does, and waits until the engine the program stopped is
// gone, so the next start finds the port free.
void quit(NorvuProcess& norvu) {
  std::optional<std::string> owner;
  ASSERT_TRUE(poll_until([&] { return (owner = menu_owner(norvu.pid())).has_value(); }, 20s, 200ms))
      << "the tray menu was not exported on the session bus";
  auto engine = norvu.engine_pid();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(click_menu_item(*owner, "Quit"));
  ASSERT_EQ(norvu.wait_exit(30s), std::optional<int>(0));
  ASSERT_TRUE(poll_until([&] { return !process_alive(*engine); }, 20s));
}

TEST(WebsiteData, CookiesAndLocalStorageSurviveARestartOfTheProgram) {
  NorvuOptions options;
  options.env = {{"LANGUAGE", "en"}};
  options.control = EngineControl()
                        .reply("/", EngineReply{.headers = {{"Set-Cookie", kSessionCookie}}})
                        .script(
                            "document.cookie = 'layout=wide; max-age=86400; path=/';\n"
                            "localStorage.setItem('panel', 'open');\n"
                            "report('written', {cookie: document.cookie, storage: "
                            "localStorage.getItem('panel')});");
  NorvuProcess norvu(std::move(options));
  auto written = norvu.engine().wait_result("written", 90s);
  ASSERT_TRUE(written) << "the engine's page never ran";
  ASSERT_EQ((*written)["value"], (Json{{"cookie", "layout=wide"}, {"storage", "open"}}));
  // The user quits right after the page changed its settings.
  ASSERT_NO_FATAL_FAILURE(quit(norvu));

  // The next engine sets no cookie: whatever the page finds was kept by the program.
  norvu.set_control(EngineControl().script(
      "report('read', {cookie: document.cookie, storage: localStorage.getItem('panel')});"));
  norvu.start();
  auto read = norvu.engine().wait_result("read", 90s);
  ASSERT_TRUE(read) << "the engine's page never ran after the restart";
  EXPECT_EQ((*read)["value"], (Json{{"cookie", "layout=wide"}, {"storage", "open"}}));
  // The new engine's log: the web view's load of the page, not the program's probes of the engine.
  std::optional<std::string> head;
  for (const Json& request : norvu.engine().requests_for("/")) {
    if (request["pid"] != (*read)["pid"]) continue;
    const std::string text = request.value("head", "");
    if (text.find("text/html") != std::string::npos) head = text;
  }
  ASSERT_TRUE(head) << "the page was not loaded after the restart";
  EXPECT_NE(head->find("engine_session=s1"), std::string::npos) << *head;
  EXPECT_NE(head->find("layout=wide"), std::string::npos) << *head;
}

}  // namespace
}  // namespace norvu_test
