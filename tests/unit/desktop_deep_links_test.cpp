// The one intake of norvu:// links: which texts are app links, which are queued for the pages, and
// what a later start, a URL event and the pages' take see.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app_windows/nrvapp.h"
#include "commands/dispatcher.h"
#include "config/names.h"
#include "desktop/deep_links.h"
#include "support/engine_control.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"

namespace {

namespace nl = norvu_lib;
using norvu_lib::Json;
using namespace std::chrono_literals;

// parse_app_link accepts the scheme and the app host in any case and lower-cases the id. It keeps
// only the id segment, dropping anything after a following ?, # or /. A missing or empty id, a
// single slash after the scheme, spaces, percent escapes, non-ASCII letters or a leading space
// refuse the link.
TEST(DeepLinks, AppLinkTable) {
  // Ids of exactly 64 characters are accepted; the row with 65 is refused.
  const std::string id64(64, 'a');
  const struct {
    std::string text;
    std::optional<std::string> id;
  } rows[] = {
      {"norvu://app/notes", "notes"},
      {"NORVU://App/Notes", "notes"},
      {"norvu://app/notes?x=1", "notes"},
      {"norvu://app/notes#top", "notes"},
      {"norvu://app/notes/more", "notes"},
      {"norvu://app/my-app_2", "my-app_2"},
      {"norvu://app/" + id64, id64},
      {"norvu://app/" + id64 + "a", std::nullopt},
      {"norvu://app/", std::nullopt},
      {"norvu://app/?x", std::nullopt},
      {"norvu://app", std::nullopt},
      {"norvu:/app/notes", std::nullopt},
      {"norvu://app/My App", std::nullopt},
      {"norvu://app/my%20app", std::nullopt},
      {"norvu://app/caf\xC3\xA9", std::nullopt},
      {"norvu://app/\xC3\x89t\xC3\xA9", std::nullopt},
      // The Kelvin sign lower-cases to an ASCII k, in the scheme and in the id.
      {"norvu://app/\xE2\x84\xAAiosk", "kiosk"},
      {"NOR\xE2\x84\xAA"
       "U://app/x",
       std::nullopt},
      {"\xE2\x84\xAA", std::nullopt},
      {"https://app/notes", std::nullopt},
      {" norvu://app/notes", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(nl::parse_app_link(r.text), r.id) << r.text;
}

// checked_app_id accepts the whole text or nothing: over 64 characters, a slash, backslash, ?, #,
// dot, space, embedded NUL, non-ASCII letter or the empty string refuses it. Upper case is
// lowered, as in My-App_2 to my-app_2.
TEST(AppIds, AnIdIsTakenWholeOrRefusedNeverCut) {
  const struct {
    std::string text;
    std::optional<std::string> id;
  } rows[] = {
      {"notes", "notes"},
      {"My-App_2", "my-app_2"},
      {"\xE2\x84\xAAiosk", "kiosk"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::nullopt},
      {"a/b", std::nullopt},
      {"a?b", std::nullopt},
      {"a#b", std::nullopt},
      {"a\\b", std::nullopt},
      {"../x", std::nullopt},
      {"a b", std::nullopt},
      {"a.json", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(nl::checked_app_id(r.text), r.id) << r.text;
}

TEST(DeepLinks, SchemeUrlWritesTheStandardFormOrRefuses) {
  const struct {
    std::string text;
    std::optional<std::string> url;
  } rows[] = {
      {"norvu://settings/theme", "norvu://settings/theme"},
      {"NoRvU://Host/Path", "norvu://Host/Path"},  // the scheme only is lower-cased
      {"norvu:x", "norvu:x"},
      {"norvu://", "norvu://"},
      {"\x01 norvu://a/b\x1f ", "norvu://a/b"},
      {"norvu://a\tb/\nc\r", "norvu://ab/c"},
      {"norvu://a/b c", "norvu://a/b%20c"},
      {"norvu://a/\"<>`", "norvu://a/%22%3C%3E%60"},
      {"norvu://a/x\x7f", "norvu://a/x%7F"},
      {"norvu://a/x|y^z", "norvu://a/x|y^z"},
      {"norvu://a/caf\xc3\xa9", "norvu://a/caf%C3%A9"},
      {"norvu://h\xc3\xa9st/x", "norvu://h%C3%A9st/x"},
      {"norvu://a?q=<b>#f g", "norvu://a?q=%3Cb%3E#f%20g"},
      // A host with a character no host may hold is no URL.
      {"norvu://a b/x", std::nullopt},
      {"norvu://a|b/", std::nullopt},
      {"norvu://a^b", std::nullopt},
      {"norvu://a`b", std::nullopt},
      {"norvu://a\"b", std::nullopt},
      {"norvu://a<b>", std::nullopt},
      {"norvu://a\\b", std::nullopt},
      {"norvu://a\x7f/", std::nullopt},
      // Another scheme, or none.
      {"", std::nullopt},
      {"norvu", std::nullopt},
      {"norvux://a", std::nullopt},
      {"nor vu://a", std::nullopt},
      {"https://norvu/", std::nullopt},
      {":norvu", std::nullopt},
  };
  // The second argument names the only scheme accepted, so https and norvux are refused.
  for (const auto& r : rows) EXPECT_EQ(nl::scheme_url(r.text, "norvu"), r.url) << r.text;
}

TEST(DeepLinks, ALaunchCarriesALinkOnlyAsItsOneArgument) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> link;
  } rows[] = {
      {{"/opt/norvu/norvu", "NORVU://App/Notes"}, "norvu://App/Notes"},
      {{"/opt/norvu/norvu", "norvu://app/My App"}, "norvu://app/My%20App"},
      {{"/opt/norvu/norvu"}, std::nullopt},
      {{}, std::nullopt},
      {{"norvu://a"}, std::nullopt},  // the program path is never the link
      {{"/opt/norvu/norvu", "norvu://a", "norvu://b"}, std::nullopt},
      {{"/opt/norvu/norvu", "--autostart", "norvu://a"}, std::nullopt},
      {{"/opt/norvu/norvu", "norvu://bad host/x"}, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(nl::launch_link(r.args, "norvu"), r.link) << ::testing::PrintToString(r.args);
  }
}

TEST(DeepLinks, ProductLinksAndArguments) {
  const std::vector<std::string> args = {"/opt/norvu/norvu", "--autostart", "https://x",
                                         "NORVU://Settings", "norvu:/",     "norvu://",
                                         "norvu://app/a",    "norvu:x"};
  EXPECT_EQ(nl::filter_product_links(args),
            (std::vector<std::string>{"NORVU://Settings", "norvu://", "norvu://app/a"}));
  auto [apps, others] = nl::partition_app_links(
      {"norvu://x", "norvu://app/a", "norvu://app/", "NORVU://APP/B", "norvu://y"});
  EXPECT_EQ(apps, (std::vector<std::string>{"norvu://app/a", "NORVU://APP/B"}));
  EXPECT_EQ(others, (std::vector<std::string>{"norvu://x", "norvu://app/", "norvu://y"}));

  // find_app_link_arg checks every argument, the program path at index 0 included, for one app
  // link.
  const struct {
    std::vector<std::string> args;
    bool app;
  } starts[] = {
      {{"/opt/norvu/norvu", "norvu://app/notes"}, true},
      {{"/opt/norvu/norvu", "norvu://app/"}, false},
      {{"/opt/norvu/norvu", "--autostart"}, false},
      {{"/opt/norvu/norvu", "--x", "norvu://settings", "norvu://App/B"}, true},
      {{"norvu://app/self"}, true},
      {{}, false},
  };
  for (const auto& s : starts) {
    EXPECT_EQ(nl::find_app_link_arg(s.args), s.app) << ::testing::PrintToString(s.args);
  }
}

// The intake over a fake shell whose engine answers at once, so each app window's preparation ends
// promptly. App ids are unique per test: the repeat rule is process-wide.
class Intake : public ::testing::Test {
 protected:
  // An engine that answers, a sidecar port and a hidden main window, so app links can open windows
  // and other links show main.
  void SetUp() override {
    os.net.engine_up(true);
    fx.state.sidecar_port.set(8555);
    fx.shell.add_window("main", false);
  }
  // Waits up to 10 s for every app window preparation to end, so no preparation outlives the
  // fixture's fakes.
  void TearDown() override {
    EXPECT_TRUE(
        norvu_test::poll_until([] { return nl::nrvapp::preparations_running() == 0; }, 10s));
  }
  int shows_of_main() {
    // The shell's windows and their op lists are read under the fake's mutex because preparations
    // may still be touching them.
    std::lock_guard l(fx.shell.mu);
    const auto& ops = fx.shell.windows.at("main").ops;
    return static_cast<int>(std::count(ops.begin(), ops.end(), "show"));
  }
  // App windows are those whose label starts with "app-".
  std::vector<std::string> app_windows() {
    std::lock_guard l(fx.shell.mu);
    std::vector<std::string> out;
    for (const auto& [label, w] : fx.shell.windows) {
      if (label.starts_with("app-")) out.push_back(label);
    }
    return out;
  }
  // Each take hands over the queued links and empties the queue, as the second take in the tests
  // shows; a failed take records a test failure and returns empty Json.
  Json take() {
    auto taken = nl::take_deep_links(fx.app);
    EXPECT_TRUE(taken.ok());
    return taken.ok() ? *taken : Json();
  }
  size_t deep_link_events() {
    return fx.shell.events_named(std::string(nl::names::kDeepLink)).size();
  }
  // A later start as the single-instance service hands it over: the URL scheme service's argument
  // handler first (one argument that is a URL of the scheme: the event), then the callback.
  void second_start(const std::vector<std::string>& args) {
    // Mirrors the URL scheme service: the event fires only when exactly one argument follows the
    // program path and it is a product link, and it fires before on_second_instance sees the same
    // arguments.
    if (args.size() == 2 && args[1].find(':') != std::string::npos &&
        nl::filter_product_links({args[1]}).size() == 1) {
      nl::on_deep_link_event(fx.app, Json::array({args[1]}));
    }
    nl::on_second_instance(fx.app, args, "/");
  }

  norvu_test::FakeOs os;
  norvu_test::FakeApp fx{os.services()};
};

// No product link among the arguments: main is shown once, and nothing is queued or emitted.
TEST_F(Intake, SecondStartWithoutLinksShowsMainAndQueuesNothing) {
  second_start({"/opt/norvu/norvu", "--autostart", "https://example.com"});
  EXPECT_EQ(shows_of_main(), 1);
  EXPECT_EQ(deep_link_events(), 0u);
  EXPECT_EQ(take(), Json::array());
}

// The link reaches both the event and the argument handler, yet one window labelled app- plus the
// lower-cased id opens, main stays hidden and nothing is queued.
TEST_F(Intake, SingleAppLinkOpensOneWindowAndLeavesMainHidden) {
  second_start({"/opt/norvu/norvu", "NORVU://App/IntakeNotes"});
  EXPECT_EQ(app_windows(), std::vector<std::string>{"app-intakenotes"});
  EXPECT_EQ(shows_of_main(), 0);
  EXPECT_EQ(take(), Json::array());
  EXPECT_EQ(deep_link_events(), 0u);
}

// A non-app link arrives by the event and by the arguments, so it is queued twice, announced twice
// and taken as two entries. Main is shown three times in all. A second take finds the queue empty.
TEST_F(Intake, OtherLinkIsQueuedForEachRoadAndTakenOnce) {
  second_start({"/opt/norvu/norvu", "norvu://settings/theme"});
  EXPECT_EQ(deep_link_events(), 2u);
  EXPECT_EQ(shows_of_main(), 3);
  EXPECT_EQ(take(), Json::array({"norvu://settings/theme", "norvu://settings/theme"}));
  EXPECT_EQ(take(), Json::array());
  const auto events = fx.shell.events_named(std::string(nl::names::kDeepLink));
  ASSERT_FALSE(events.empty());
  // The event names no window and carries no link: pages learn only that links wait to be taken.
  EXPECT_EQ(events[0].target, "") << "to every page";
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(Intake, SeveralArgumentsTakeOneRoadAppsFirst) {
  // With more than one argument no event fires, so only the argument road runs: both app windows
  // open and main stays hidden.
  second_start({"/opt/norvu/norvu", "norvu://app/intake-a", "norvu://app/intake-b"});
  EXPECT_EQ(app_windows(), (std::vector<std::string>{"app-intake-a", "app-intake-b"}));
  EXPECT_EQ(shows_of_main(), 0);

  // In a mix the app link still opens its window first; the other link is queued once, with one
  // event and two more shows of main.
  second_start({"/opt/norvu/norvu", "norvu://x", "norvu://app/intake-c"});
  EXPECT_EQ(app_windows(),
            (std::vector<std::string>{"app-intake-a", "app-intake-b", "app-intake-c"}));
  EXPECT_EQ(take(), Json::array({"norvu://x"}));
  EXPECT_EQ(deep_link_events(), 1u);
  EXPECT_EQ(shows_of_main(), 2);
}

// Links that parse_app_link refuses go the way of other links: each is queued as written and shows
// main, so three links give three shows and no app window.
TEST_F(Intake, BrokenAppLinksAreQueuedLikeOtherLinks) {
  const std::string long_id = "norvu://app/" + std::string(65, 'q');
  for (const std::string& link :
       {std::string("norvu://app/My App"), std::string("norvu://app/"), long_id}) {
    nl::handle_deep_links(fx.app, {link});
    EXPECT_EQ(take(), Json::array({link})) << link;
  }
  EXPECT_TRUE(app_windows().empty());
  EXPECT_EQ(shows_of_main(), 3);
}

TEST_F(Intake, UrlEventPayloadsThatAreNoListOfUrlsAreIgnored) {
  // A payload that is not an array of strings is dropped whole, with no queueing and no show of
  // main.
  for (const Json& payload : {Json("norvu://x"), Json::object({{"u", "norvu://x"}}),
                              Json::array({1}), Json::array({"not a url"}), Json(nullptr)}) {
    nl::on_deep_link_event(fx.app, payload);
  }
  EXPECT_EQ(take(), Json::array());
  EXPECT_EQ(shows_of_main(), 0);
  nl::on_deep_link_event(fx.app, Json::array({"https://x", "norvu://y"}));
  EXPECT_EQ(take(), Json::array({"norvu://y"}));
}

TEST_F(Intake, TakeDeepLinksThroughTheCommandTable) {
  nl::handle_deep_links(fx.app, {"norvu://one", "norvu://two"});
  std::optional<Json> reply;
  // An error reply is turned into a Json string so that a failure shows up in the comparison
  // below.
  nl::invoke_handler(fx.app, "take_deep_links", Json::object(),
                     [&reply](nl::Result<Json> r) { reply = r.ok() ? *r : Json(r.error()); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Json::array({"norvu://one", "norvu://two"}));
}

}  // namespace
