// What a page reaches of the shell besides the commands, on the real shell with the program's
// permission tables: notifications through a notification server of the test's own bus, script
// dialogs as the shell's message boxes, and no way to put a local file in the window's place.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_util.h"
#include "gtk_test_util.h"
#include "support/desktop_tools.h"
#include "support/http_test_server.h"

namespace norvu_test {
namespace {

using norvu_lib::Status;

constexpr const char* kNotifyPage = R"HTML(<!doctype html><title>notify</title><script>
const report = (text) => fetch('/result', { method: 'POST', body: text });
document.addEventListener('click', () => Notification.requestPermission().then((answer) => {
  if (answer === 'granted') new Notification('Build done', { body: 'all green' });
  report('permission:' + answer);
}, (e) => report('error:' + e)), { once: true });
report('ready');
</script>)HTML";

// The shell as the program configures it, with the real permission tables, the test server on
// `port` standing in for the engine; each test makes its own windows.
gtk::Options page_options(FakeApp& fake, uint16_t port) {
  gtk::Options options = configured_options(fake.context);
  options.handlers = real_handlers(fake, port);
  options.main_window.reset();
  return options;
}

struct Notice {
  std::string app, summary, body;
};

std::vector<Notice> notices(const BusService& server) {
  std::vector<Notice> out;
  for (auto& c : server.calls()) {
    if (c.method == "Notify") {
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(c.params, 0, "&s", &app);
      g_variant_get_child(c.params, 3, "&s", &summary);
      g_variant_get_child(c.params, 4, "&s", &body);
      out.push_back({app, summary, body});
    }
    g_variant_unref(c.params);
  }
  return out;
}

// The page's answer to its permission request, asked on a click (WebKit asks the shell only for a
// user's gesture), in a window of its own with this label.
std::optional<std::string> permission_answer(FakeApp& fake, HttpTestServer& pages,
                                             const std::string& label, const std::string& host) {
  gtk::Options options = page_options(fake, pages.port());
  // Pages of a session kept only in memory never get the permission: the program keeps its data.
  ScratchDir data("norvu-webdata");
  options.website_data_dir = data.path();
  gtk::GtkShell shell(options);
  const std::size_t before = pages.results().size();
  std::optional<std::string> answer;
  run_shell(
      shell,
      [&]() -> Status {
        return shell.create_window(window_def(label, pages.url(host, "/notify.html")));
      },
      [&] {
        auto got = pages.results();
        if (got.size() <= before) return false;
        if (got.back() != "ready") {
          answer = got.back();
          return true;
        }
        for (const auto& w : visible_windows(::getpid(), label)) {
          run_tool({"xdotool", "mousemove", "--window", w, "100", "100", "click", "1"});
        }
        std::this_thread::sleep_for(300ms);
        return false;
      });
  return answer;
}

TEST(GtkPageServices, NotificationsOnlyForTheCapabilitysWindowsAndPages) {
  REQUIRE_DISPLAY();
  PrivateSessionBus bus;
  auto server = notification_server(bus);
  ASSERT_TRUE(poll_until([&] { return server->owns_name(); }, 10s));
  HttpTestServer pages;
  pages.serve("/notify.html", kNotifyPage);
  FakeApp fake;
  const struct {
    const char* label;
    const char* host;
    const char* answer;
  } rows[] = {
      {"gallery", "localhost", "permission:granted"},
      {"app-notes", "localhost", "permission:denied"},  // a window the tables do not name
      {"main", "127.0.0.1", "permission:denied"},       // a page they do not name
  };
  for (const auto& r : rows) {
    EXPECT_EQ(permission_answer(fake, pages, r.label, r.host), r.answer)
        << r.label << " " << r.host;
  }
  // Only the allowed page's notice, once, under the program's name; sent from a worker.
  ASSERT_TRUE(poll_until([&] { return !notices(*server).empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  const auto shown = notices(*server);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, fake.context.product_name);
  EXPECT_EQ(shown[0].summary, "Build done");
  EXPECT_EQ(shown[0].body, "all green");
}

// A drop the page does not take, or any other way to the window's address, never shows a local
// file in the window; a page's own drop listener still gets the drop.
TEST(GtkPageServices, LocalFilesNeverReplaceThePageAndDropsReachThePage) {
  REQUIRE_DISPLAY();
  HttpTestServer pages;
  pages.serve("/drop.html", R"HTML(<!doctype html><title>drop</title><script>
const report = (text) => fetch('/result', { method: 'POST', body: text });
document.addEventListener('drop', (ev) => report('drop:' + ev.dataTransfer.getData('text/plain')));
const dt = new DataTransfer();
dt.setData('text/plain', 'payload');
document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
if (!sessionStorage.getItem('tried')) {
  sessionStorage.setItem('tried', '1');
  location.href = 'file:///etc/hostname';
  setTimeout(() => report('stayed'), 1500);
}
</script>)HTML");
  FakeApp fake;
  gtk::Options options = page_options(fake, pages.port());
  gtk::GtkShell shell(options);
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        return shell.create_window(window_def("main", pages.url("localhost", "/drop.html")));
      },
      [&] {
        for (const auto& r : pages.results()) {
          if (r == "stayed") return true;
        }
        return false;
      });
  ASSERT_TRUE(done) << "the page was replaced";
  EXPECT_EQ(pages.results(), (std::vector<std::string>{"drop:payload", "stayed"}));
}

// The page's alert is a message box of the shell, titled with the product name; a confirm's
// default button answers true.
TEST(GtkPageServices, ScriptDialogsAreTheShellsMessageBoxes) {
  REQUIRE_DISPLAY();
  HttpTestServer pages;
  pages.serve("/dialogs.html", R"HTML(<!doctype html><title>dialogs</title><script>
const report = (text) => fetch('/result', { method: 'POST', body: text });
setTimeout(() => {
  alert('hello');
  report('alert closed');
  report('confirm:' + confirm('sure?'));
  report('prompt:' + prompt('name?', 'norvu'));
}, 300);
</script>)HTML");
  FakeApp fake;
  gtk::Options options = page_options(fake, pages.port());
  gtk::GtkShell shell(options);
  int shown = 0;
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        return shell.create_window(window_def("main", pages.url("localhost", "/dialogs.html")));
      },
      [&] {
        if (pages.results().size() >= 3) return true;
        // Each box in turn: the default button with the keyboard.
        auto boxes = visible_windows(::getpid(), fake.context.product_name);
        if (boxes.empty()) return false;
        ++shown;
        run_tool({"xdotool", "windowfocus", "--sync", boxes.back()});
        run_tool({"xdotool", "key", "--window", boxes.back(), "Return"});
        std::this_thread::sleep_for(300ms);
        return false;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(done) << "answers: " << pages.results().size() << ", boxes seen: " << shown;
  EXPECT_EQ(pages.results(),
            (std::vector<std::string>{"alert closed", "confirm:true", "prompt:norvu"}));
}

}  // namespace
}  // namespace norvu_test

namespace norvu_test {
namespace {

// What the engine's page keeps (a cookie, a localStorage value) is there for the next run of the
// shell, in the program's data folder; the gallery window reads what the main window wrote.
TEST(GtkPageServices, CookiesAndStorageOutliveTheShellAndAreShared) {
  REQUIRE_DISPLAY();
  HttpTestServer pages;
  pages.serve("/keep.html", R"HTML(<!doctype html><title>keep</title><script>
document.cookie = 'session=kept; max-age=86400; path=/';
localStorage.setItem('layout', 'kept');
fetch('/result', { method: 'POST', body: 'written' });
</script>)HTML");
  pages.serve("/read.html", R"HTML(<!doctype html><title>read</title><script>
fetch('/result', { method: 'POST',
  body: 'read:' + document.cookie + '|' + localStorage.getItem('layout') });
</script>)HTML");
  FakeApp fake;
  ScratchDir data("norvu-webdata");
  auto run = [&](const std::vector<std::pair<std::string, std::string>>& windows,
                 std::size_t results) {
    gtk::Options options = page_options(fake, pages.port());
    options.website_data_dir = data.path();
    gtk::GtkShell shell(options);
    return run_shell(
        shell,
        [&]() -> Status {
          for (const auto& [label, path] : windows) {
            if (auto st = shell.create_window(window_def(label, pages.url("localhost", path)));
                !st) {
              return st;
            }
          }
          return {};
        },
        [&] { return pages.results().size() >= results; });
  };
  ASSERT_TRUE(run({{"main", "/keep.html"}}, 1));
  ASSERT_TRUE(run({{"gallery", "/read.html"}}, 2));
  EXPECT_EQ(pages.results(), (std::vector<std::string>{"written", "read:session=kept|kept"}));
  EXPECT_TRUE(std::filesystem::exists(data.path() / "cookies.sqlite"));
}

}  // namespace
}  // namespace norvu_test
