// Links a page opens outside: a click on a link with target _blank, or a Ctrl-click, for an
// address the opener's scopes allow goes to the system's handler (recorded here) and never opens a
// window or leaves the page; other addresses go nowhere; a plain click navigates as usual.
// Clicks are real pointer clicks (xdotool) so WebKit sees a user's gesture.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtk_test_util.h"
#include "support/engine_control.h"
#include "support/files.h"
#include "support/stand_in_child.h"

extern char** environ;

namespace norvu_test {
namespace {

using norvu_lib::Status;

constexpr int kRow = 80;  // each link is a block this tall, one under the other

constexpr const char* kLinksPage = R"HTML(<!doctype html><html><head><style>
body { margin: 0 } a { display: block; height: 80px; width: 600px; }
</style></head><body>
<a href="https://example.com/a" target="_blank">blank https</a>
<a href="file:///etc/hostname" target="_blank">blank file</a>
<a href="http://example.com/ctrl">ctrl http</a>
<a href="mailto:someone@example.com" target="_blank">blank mailto</a>
<a href="/other.html">plain</a>
<script>fetch('/result', { method: 'POST', body: 'ready' });</script>
</body></html>)HTML";

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  ScratchDir dir("norvu-xdotool");
  Child child(argv, env, dir.path(), dir.path() / "out", dir.path() / "err");
  return child.wait_exit(10s) == 0;
}

// Clicks every link of the page in a shell with these handlers and answers the addresses handed to
// the system's handler, once the last (plain) click has navigated the page; none when it did not.
// The handlers are made for the test server's port, which stands in for the engine's.
std::optional<std::vector<std::string>> launches_after_clicks(
    const std::function<gtk::Handlers(uint16_t port)>& handlers) {
  HttpTestServer server;
  server.serve("/links.html", kLinksPage);
  server.serve("/other.html", "<!doctype html><p>other</p>");
  gtk::Options options;
  options.handlers = handlers(server.port());
  std::mutex mu;
  std::vector<std::string> launched;
  options.launch_uri = [&](const std::string& uri) -> Status {
    std::lock_guard<std::mutex> lock(mu);
    launched.push_back(uri);
    return {};
  };
  gtk::GtkShell shell(options);
  std::atomic<int> origin_x{-1}, origin_y{-1};
  int step = 0;
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        return shell.create_window(window_def("main", server.url("localhost", "/links.html")));
      },
      [&] {
        if (step == 0) {
          if (server.results().empty()) return false;
          shell.post([&] {
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next) {
              GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
              if (!child || !WEBKIT_IS_WEB_VIEW(child) || !gtk_widget_get_window(child)) continue;
              int x = 0, y = 0;
              gdk_window_get_origin(gtk_widget_get_window(child), &x, &y);
              origin_x = x;
              origin_y = y;
            }
            g_list_free(tops);
          });
          step = 1;
          return false;
        }
        if (origin_x < 0) return false;
        auto click = [&](int row, bool ctrl) {
          const std::string x = std::to_string(origin_x + 100);
          const std::string y = std::to_string(origin_y + row * kRow + kRow / 2);
          if (ctrl)
            return xdotool(
                {"mousemove", "--sync", x, y, "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
          return xdotool({"mousemove", "--sync", x, y, "click", "1"});
        };
        // Each decision is taken on the main thread in the order of the clicks, so once the
        // plain click has navigated, every earlier click has been decided.
        EXPECT_TRUE(click(0, false));
        EXPECT_TRUE(click(1, false));
        EXPECT_TRUE(click(2, true));
        EXPECT_TRUE(click(3, false));
        EXPECT_TRUE(click(4, false));
        return poll_until(
            [&] {
              for (const auto& r : server.requests()) {
                if (r == "GET /other.html") return true;
              }
              return false;
            },
            10s);
      },
      std::chrono::seconds(60));
  if (!done) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu);
  return launched;
}

TEST(GtkLinks, PageOpensGoToTheSystemHandlerOnlyWhenAllowed) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  auto program = [&fake](uint16_t port) { return real_handlers(fake, port); };
  auto no_policy = [&fake](uint16_t port) {
    gtk::Handlers h = real_handlers(fake, port);
    h.link_allowed = nullptr;
    return h;
  };
  const struct {
    const char* name;
    std::function<gtk::Handlers(uint16_t)> handlers;
    std::vector<std::string> launched;
  } rows[] = {
      // file: is refused; the others are in the program's scopes.
      {"the program's policy",
       program,
       {"https://example.com/a", "http://example.com/ctrl", "mailto:someone@example.com"}},
      {"no policy installed refuses every address", no_policy, {}},
  };
  for (const auto& r : rows) {
    auto launched = launches_after_clicks(r.handlers);
    ASSERT_TRUE(launched.has_value()) << r.name << ": the page was not navigated by a plain click";
    EXPECT_EQ(*launched, r.launched) << r.name;
  }
}

}  // namespace
}  // namespace norvu_test

namespace norvu_test {
namespace {

// A folder to open goes to the folder handler (here a recording one set as the default for
// inode/directory), whatever the path holds: a script is neither run nor
// opened by its own handler, and a missing path is handed on as it is.
TEST(GtkOpener, PathsGoToTheFolderHandlerWhateverTheyHold) {
  ScratchDir dir("norvu-folders");
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "config";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  // Set before GLib first reads the user's folders, which it keeps for the process.
  g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
  g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
  const auto out = dir.path() / "handed.txt";
  const auto recorder = dir.path() / "record.sh";
  write_child_wrapper(recorder, {"append-args", out.string()});
  std::ofstream(data / "applications" / "norvu-test-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << recorder.string()
      << " %U\nMimeType=inode/directory;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\ninode/directory=norvu-test-folders.desktop\n";
  const auto ran = dir.path() / "ran";
  const auto script = dir.path() / "payload.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  REQUIRE_DISPLAY();
  gtk::Options options;
  gtk::GtkShell shell(options);
  // The handler gets a local address as its path (GIO's doing for a local handler).
  const struct {
    std::string path;
    std::string uri;
  } rows[] = {
      {script.string(), script.string()},
      {(dir.path() / "no such folder").string(), (dir.path() / "no such folder").string()},
      {dir.path().string(), dir.path().string()},
  };
  for (const auto& r : rows) {
    Status st = shell.open_folder(r.path);
    EXPECT_TRUE(st.ok()) << r.path << ": " << (st.ok() ? "" : st.error());
  }
  std::vector<std::string> handed;
  ASSERT_TRUE(poll_until(
      [&] {
        handed.clear();
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) handed.push_back(line);
        return handed.size() >= std::size(rows);
      },
      10s));
  std::vector<std::string> want;
  for (const auto& r : rows) want.push_back(r.uri);
  std::sort(handed.begin(), handed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(handed, want);
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the script was run";
  EXPECT_FALSE(shell.open_folder(std::string("/tmp\0/x", 7)).ok());
}

}  // namespace
}  // namespace norvu_test
