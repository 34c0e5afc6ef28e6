// App windows: the Loading page's bytes, the language code, the repeat rule, the engine's title
// answers, and one request from the link to the titled window over fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_windows/nrvapp.h"
#include "support/engine_control.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/files.h"

namespace {

namespace nrvapp = norvu_lib::nrvapp;
using namespace std::chrono_literals;

TEST(AppWindows, LoadingPageUrlBytes) {
  const std::string url = nrvapp::loading_page_url("Tom & Jerry <3> \"q\" a~b", "ko");
  const std::string prefix = "data:text/html;charset=utf-8,";
  ASSERT_TRUE(url.starts_with(prefix));
  // The page opens with a doctype and an html element whose lang attribute is the code passed in,
  // and the whole markup is percent-encoded.
  EXPECT_TRUE(url.starts_with(prefix + "%3C%21doctype%20html%3E%3Chtml%20lang%3D%22ko%22%3E"));
  // The title twice, escaped, quotes kept; unreserved bytes stand as they are.
  const std::string title = "Tom%20%26amp%3B%20Jerry%20%26lt%3B3%26gt%3B%20%22q%22%20a~b";
  // Entities come first, then the percent-encoding. So & becomes &amp; and then %26amp%3B, while
  // each quote is only percent-encoded.
  EXPECT_NE(url.find("%3Ctitle%3E" + title + "%3C%2Ftitle%3E"), std::string::npos);
  EXPECT_NE(url.find("%3Cb%3E" + title + "%3C%2Fb%3E"), std::string::npos);
  // The Korean loading text, byte by byte.
  EXPECT_NE(
      url.find("%3Cspan%3E%EB%B6%88%EB%9F%AC%EC%98%A4%EB%8A%94%20%EC%A4%91%E2%80%A6%3C%2Fspan%3E"),
      std::string::npos);
  // A fixed style fragment checks that the page's stylesheet is encoded the same way, with # and :
  // written as %23 and %3A.
  EXPECT_NE(url.find("border-top-color%3A%237c5cff"), std::string::npos);
  EXPECT_TRUE(url.ends_with("%3C%2Fbody%3E%3C%2Fhtml%3E"));
  // Everything after the prefix must be letters, digits, the unreserved marks or percent escapes.
  // No raw space, quote, angle bracket or non-ASCII byte may reach the data address.
  const std::string body = url.substr(prefix.size());
  EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._~%").find(c) != std::string_view::npos;
  }));
}

// The rows map each preferred-language list to a code. Hant-HK, TW and HK all give zh-TW, and SG
// gives zh-CN. An underscore or uppercase is accepted, the region is dropped for pt, en and de,
// and an empty list falls back to en.
TEST(AppWindows, LoadingLanguageTable) {
  const struct {
    std::vector<std::string> preferred;
    std::string code;
    std::string text;  // the loading text in the page, percent-encoded
  } rows[] = {
      {{"zh-Hant-HK"}, "zh-TW", "%E6%AD%A3%E5%9C%A8%E8%BC%89%E5%85%A5%E2%80%A6"},
      {{"zh-TW"}, "zh-TW", "%E6%AD%A3%E5%9C%A8%E8%BC%89%E5%85%A5%E2%80%A6"},
      {{"zh-HK", "en"}, "zh-TW", "%E6%AD%A3%E5%9C%A8%E8%BC%89%E5%85%A5%E2%80%A6"},
      {{"zh-SG"}, "zh-CN", "%E6%AD%A3%E5%9C%A8%E5%8A%A0%E8%BD%BD%E2%80%A6"},
      {{"pt-BR"}, "pt", "Loading%E2%80%A6"},
      {{"pt_BR"}, "pt", "Loading%E2%80%A6"},
      {{"en-US"}, "en", "Loading%E2%80%A6"},
      {{"DE-de"}, "de", "Wird%20geladen%E2%80%A6"},
      {{"vi"}, "vi", "%C4%90ang%20t%E1%BA%A3i%E2%80%A6"},
      {{}, "en", "Loading%E2%80%A6"},
      // A code that would break the page's markup or the app's address is no language.
      {{"x\"><script>"}, "en", "Loading%E2%80%A6"},
  };
  // The label prints the whole preferred list, so a failing row names its input.
  for (const auto& r : rows) {
    const auto label = ::testing::PrintToString(r.preferred);
    EXPECT_EQ(nrvapp::loading_language(r.preferred), r.code) << label;
    // The row's own code feeds the page rather than the computed one, so the text check stands
    // apart from the code check above it.
    const std::string url = nrvapp::loading_page_url("t", r.code);
    EXPECT_NE(url.find("%3Cspan%3E" + r.text + "%3C%2Fspan%3E"), std::string::npos) << label;
  }
  // The code rides as a lang query on the engine's run address for the app id, on the loopback
  // host and the given port.
  EXPECT_EQ(nrvapp::run_url(8555, "notes", "zh-TW"),
            "http://127.0.0.1:8555/api/v2/norvuapp/run/notes?lang=zh-TW");
}

// From the locale variables of a real desktop, through the program's own reading of them.
TEST(AppWindows, LoadingLanguageFromTheLocale) {
  // This test changes the real process environment. It saves the four locale variables first, and
  // the loop at the end puts each back or unsets it.
  auto& env = *norvu_test::real_os().env;
  const char* vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved;
  for (const char* v : vars) saved.push_back(env.get(v));
  // The encoding suffix is dropped, and zh_HK joins zh_TW. C, POSIX and an empty LANG all fall
  // back to en.
  const struct {
    std::string lang, code;
  } rows[] = {
      {"zh_TW.UTF-8", "zh-TW"}, {"zh_HK.UTF-8", "zh-TW"},
      {"zh_CN.UTF-8", "zh-CN"}, {"pt_BR.UTF-8", "pt"},
      {"ko_KR.UTF-8", "ko"},    {"C", "en"},
      {"POSIX", "en"},          {"", "en"},
  };
  for (const auto& r : rows) {
    // Clearing all four first leaves LANG as the only locale variable set in each row.
    for (const char* v : vars) env.unset(v);
    env.set("LANG", r.lang);
    EXPECT_EQ(nrvapp::loading_language(norvu_test::real_os().info->preferred_ui_languages()),
              r.code)
        << r.lang;
  }
  // Only EXPECT checks run above, so this restore is reached even when a row fails. saved is
  // indexed in the order of vars.
  for (std::size_t i = 0; i < std::size(vars); ++i) {
    if (saved[i]) {
      env.set(vars[i], *saved[i]);
    } else {
      env.unset(vars[i]);
    }
  }
}

// Each id keeps the time of its last accepted open. A repeat less than 3000 ms after it is
// dropped: accepted at 0, dropped at 2999, accepted at 3000, dropped at 5000, accepted at 6000.
TEST(AppWindows, RepeatRuleOnWholeSeconds) {
  nrvapp::RecentOpens recent;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_TRUE(recent.accept("notes", t0));
  EXPECT_FALSE(recent.accept("notes", t0 + 2999ms)) << "less than 3 whole seconds: dropped";
  EXPECT_TRUE(recent.accept("other", t0 + 2999ms)) << "another id is its own entry";
  EXPECT_TRUE(recent.accept("notes", t0 + 3000ms));
  // The drop does not renew: 3 s after the accepted request, not after the dropped one.
  EXPECT_FALSE(recent.accept("notes", t0 + 5000ms));
  EXPECT_TRUE(recent.accept("notes", t0 + 6000ms));
}

// A row with no body expects the answer to be refused. Accepted bodies come back untrimmed, and a
// 200 is taken under HTTP/1.0 or 1.1. A Chunked transfer, a header block with no blank line and an
// empty answer are refused, and an invalid byte is replaced rather than refused.
TEST(AppWindows, TitleAnswerTable) {
  const struct {
    std::string raw;
    std::optional<std::string> body;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n  Notes \n", "  Notes \n"},
      {"HTTP/1.0 200 OK\r\n\r\nNotes", "Notes"},
      {"HTTP/1.1 404 Not Found\r\n\r\nNotes", std::nullopt},
      {"HTTP/1.1 2000\r\n\r\nx", "x"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nNotes\r\n0\r\n\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nNotes", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\nN\xFFtes", "N\xEF\xBF\xBDtes"},
      {"", std::nullopt},
  };
  // The raw answer is printed with a failure, so the row is named.
  for (const auto& r : rows) EXPECT_EQ(nrvapp::title_from_answer(r.raw), r.body) << r.raw;
}

TEST(AppWindows, TitleRequestIsBoundedAsAWhole) {
  norvu_test::FakeOs os;
  os.net.set_answer([](uint16_t, const std::string& path) -> std::optional<std::string> {
    // The body alone is exactly kTitleCap bytes and is still refused, so the bound covers the
    // whole answer, headers included.
    if (path == "/big") return "HTTP/1.1 200 OK\r\n\r\n" + std::string(nrvapp::kTitleCap, 'x');
    // No answer stands for an engine that never replies.
    if (path == "/stalls") return std::nullopt;
    return "HTTP/1.1 200 OK\r\n\r\nNotes";
  });
  EXPECT_EQ(nrvapp::engine_http_get(os.net, 8555, "/title"), "Notes");
  EXPECT_EQ(nrvapp::engine_http_get(os.net, 8555, "/big"), std::nullopt);
  EXPECT_EQ(nrvapp::engine_http_get(os.net, 8555, "/stalls"), std::nullopt);
  // Every connect carries both a connect timeout and an overall deadline, so a slow reader is cut
  // off by the deadline and not only by each read's timeout.
  for (const auto& c : os.net.calls("connect")) {
    EXPECT_EQ(c.timeout, nrvapp::kTitleConnectTimeout);
    EXPECT_EQ(c.overall, nrvapp::kTitleDeadline) << "a trickling engine cannot hold the thread";
  }
  for (const auto& c : os.net.calls("read_to_end")) EXPECT_EQ(c.timeout, nrvapp::kTitleReadTimeout);
  // With the engine down, even the path that answered before gives nothing.
  os.net.engine_up(false);
  EXPECT_EQ(nrvapp::engine_http_get(os.net, 8555, "/title"), std::nullopt);
}

TEST(AppWindows, WaitForTheEngineUntilItAnswersOrTheLimitPasses) {
  norvu_test::FakeOs os;
  norvu_test::FakeApp fx{os.services()};
  const auto start = std::chrono::steady_clock::now();
  // The 300 ms limit passes with no port set, and wait_for_engine reports nothing.
  EXPECT_EQ(nrvapp::wait_for_engine(fx.app, os.net, 300ms, 20ms), std::nullopt) << "no port yet";
  EXPECT_GT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(os.net.calls().empty()) << "nothing is probed without a port";

  // The port comes, then the engine answers.
  os.net.engine_up(false);
  // The port arrives at about 100 ms and the engine answers about 100 ms later. The wait must keep
  // probing through failed answers on the new port.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    fx.state.sidecar_port.set(8600);
    std::this_thread::sleep_for(100ms);
    os.net.engine_up(true);
  });
  EXPECT_EQ(nrvapp::wait_for_engine(fx.app, os.net, 10s, 20ms), std::optional<uint16_t>(8600));
  later.join();
  const auto connects = os.net.calls("connect");
  ASSERT_FALSE(connects.empty());
  // The last probe goes to the port read from the app state, as a request for the system info
  // path.
  EXPECT_EQ(connects.back().port, 8600);
  EXPECT_EQ(os.net.calls("request").back().path, "/api/v2/system/info");
}

TEST(AppWindows, StepsAreReadWithoutWaiting) {
  // The step is read back at once, with nothing run on another thread in between.
  nrvapp::appwin_log("steps build window");
  EXPECT_EQ(nrvapp::last_app_window_step(), "steps build window");
}

// One request from the link to the titled window, over a fake shell and engine.
class AppWindowFlow : public ::testing::Test {
 protected:
  // The profile is a scratch folder, ko-KR makes the loading language ko, and port 8555 fixes the
  // engine address the tests expect.
  void SetUp() override {
    os.paths.profile = home.path();
    os.info.languages = {"ko-KR"};
    fx.state.sidecar_port.set(8555);
    fx.state.workspace_path.set(home.path().string());
  }
  void TearDown() override {
    // Every background preparation must end before the fixtures it uses are destroyed.
    EXPECT_TRUE(norvu_test::poll_until([] { return nrvapp::preparations_running() == 0; }, 10s));
  }
  const norvu_test::FakeWindow* window(const std::string& label) {
    auto it = fx.shell.windows.find(label);
    // This returns a pointer into the shell's map. Callers hold shell.mu while they use it.
    return it == fx.shell.windows.end() ? nullptr : &it->second;
  }
  void answer_title(std::string body) {
    // Title paths get the given body. Every other path gets an empty object, so engine probes
    // succeed.
    os.net.set_answer([body](uint16_t, const std::string& path) -> std::optional<std::string> {
      if (path.starts_with("/api/v2/norvuapp/title/")) return "HTTP/1.1 200 OK\r\n\r\n" + body;
      return "HTTP/1.1 200 OK\r\n\r\n{}";
    });
  }

  norvu_test::ScratchDir home{"norvu-appwin"};
  norvu_test::FakeOs os;
  norvu_test::FakeApp fx{os.services()};
};

TEST_F(AppWindowFlow, LoadingPageThenAppPageThenEngineTitle) {
  // The spaces and CRLF around the title are trimmed before the title is set on the window.
  answer_title("  Flow Notes \r\n");
  std::filesystem::create_directories(home.path() / "apps" / "flow");
  std::ofstream(home.path() / "apps" / "flow" / "icon.png") << "png bytes";

  nrvapp::open_app_window(fx.app, "flow");
  // open_app_window returns before its work is done, so the checks wait for every preparation to
  // end.
  ASSERT_TRUE(norvu_test::poll_until([] { return nrvapp::preparations_running() == 0; }, 10s));

  // The lock is held through all the checks, so the shell's windows cannot change while they are
  // read.
  std::lock_guard l(fx.shell.mu);
  const auto* w = window("app-flow");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->def.url, nrvapp::loading_page_url("flow", "ko")) << "no record: titled by the id";
  EXPECT_FALSE(w->def.bridge) << "app pages get no bridge";
  EXPECT_EQ(w->def.width, 1100);
  EXPECT_EQ(w->def.height, 760);
  EXPECT_EQ(w->def.min_width, 360);
  EXPECT_TRUE(w->def.center);
  EXPECT_EQ(w->app_id, "com.norvu.app.flow") << "set before the window was first shown";
  EXPECT_EQ(w->icon, "png bytes");
  // The ops list records the navigation to the run address with lang=ko.
  const auto nav = std::find(w->ops.begin(), w->ops.end(),
                             "navigate http://127.0.0.1:8555/api/v2/norvuapp/run/flow?lang=ko");
  EXPECT_NE(nav, w->ops.end());
  EXPECT_EQ(w->def.title, "Flow Notes");
  EXPECT_EQ(nrvapp::last_app_window_step(), "app-flow set title");
  // The record follows the engine's title only where the apps folder exists: here it does not.
  EXPECT_FALSE(std::filesystem::exists(*nrvapp::app_record_path(os.paths, "flow")));
}

TEST_F(AppWindowFlow, RecordTitleEqualToTheEngineChangesNothing) {
  // Once its trailing spaces are trimmed, the engine's title equals the record's. No title op
  // runs, and the record file stays byte for byte the same.
  answer_title("Same Title  ");
  const auto record = *nrvapp::app_record_path(os.paths, "same");
  std::filesystem::create_directories(record.parent_path());
  std::ofstream(record) << R"({"title": "Same Title", "icon": ""})";

  nrvapp::open_app_window(fx.app, "same");
  ASSERT_TRUE(norvu_test::poll_until([] { return nrvapp::preparations_running() == 0; }, 10s));
  std::lock_guard l(fx.shell.mu);
  const auto* w = window("app-same");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->def.url, nrvapp::loading_page_url("Same Title", "ko"));
  EXPECT_EQ(std::count_if(w->ops.begin(), w->ops.end(),
                          [](const std::string& op) { return op.starts_with("title"); }),
            0);
  EXPECT_EQ(norvu_test::read_file(record), R"({"title": "Same Title", "icon": ""})");
}

TEST_F(AppWindowFlow, OpenWindowIsBroughtForwardAndRepeatsAreDropped) {
  // With a manual main loop, posted work runs only in run_posted, so both opens happen before any
  // window exists.
  fx.shell.manual_main_loop = true;
  nrvapp::open_app_window(fx.app, "twice");
  nrvapp::open_app_window(fx.app, "twice");  // the window is not built yet: the repeat rule
  fx.shell.run_posted();
  ASSERT_TRUE(norvu_test::poll_until([] { return nrvapp::preparations_running() == 0; }, 10s));
  // A second run_posted runs what the preparation posted after the first run.
  fx.shell.run_posted();
  {
    std::lock_guard l(fx.shell.mu);
    EXPECT_EQ(fx.shell.windows.count("app-twice"), 1u);
    EXPECT_EQ(fx.shell.windows.size(), 1u);
  }
  // With the window built, another open brings it forward instead of building a second one.
  nrvapp::open_app_window(fx.app, "twice");
  std::lock_guard l(fx.shell.mu);
  const auto* w = window("app-twice");
  ASSERT_NE(w, nullptr);
  const std::vector<std::string> tail(w->ops.end() - 3, w->ops.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(AppWindowFlow, FailedBuildIsLoggedAndLaterStepsFindNoWindow) {
  answer_title("New");
  // The shell's window creation now fails. The preparation still has to finish for the poll and
  // the teardown to pass.
  fx.shell.create_error = "no display";
  nrvapp::open_app_window(fx.app, "nobuild");
  ASSERT_TRUE(norvu_test::poll_until([] { return nrvapp::preparations_running() == 0; }, 10s));
  std::lock_guard l(fx.shell.mu);
  EXPECT_EQ(window("app-nobuild"), nullptr);
}

}  // namespace
