// Windows of the GTK shell: the window-state memory, and the embedded assets on the shell's own
// origin, whose pages count as the program's own.

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "config/names.h"
#include "gtk_test_util.h"
#include "platform/gtk/window_state.h"
#include "support/desktop_tools.h"
#include "support/files.h"

namespace norvu_test {
namespace {

using norvu_lib::Json;
using norvu_lib::Status;
using norvu_lib::platform::Size;
using norvu_lib::platform::gtk::WindowStateStore;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/norvu-gtk-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Json read_json(const fs::path& p) {
  return Json::parse(read_file(p), nullptr, false);
}

// What a state file holds decides what is restored; a damaged file or entry is ignored, not fatal.
TEST(GtkWindowStateStore, ReadsOnlyWellFormedEntries) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<WindowStateStore::Entry> main;
  };
  const Case cases[] = {
      {"valid", R"({"main":{"width":900,"height":650,"maximized":true}})",
       WindowStateStore::Entry{900, 650, true}},
      {"maximized absent", R"({"main":{"width":900,"height":650}})",
       WindowStateStore::Entry{900, 650, false}},
      {"not json", "{\"main\":", std::nullopt},
      {"empty", "", std::nullopt},
      {"array", "[1,2]", std::nullopt},
      {"width a string", R"({"main":{"width":"900","height":650}})", std::nullopt},
      {"negative height", R"({"main":{"width":900,"height":-5}})", std::nullopt},
      {"absurd width", R"({"main":{"width":99999999,"height":650}})", std::nullopt},
      {"largest side", R"({"main":{"width":32768,"height":1}})",
       WindowStateStore::Entry{32768, 1, false}},
      {"one past the largest side", R"({"main":{"width":900,"height":32769}})", std::nullopt},
      {"zero width", R"({"main":{"width":0,"height":650}})", std::nullopt},
      {"other label only", R"({"gallery":{"width":900,"height":650}})", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path / ".window-state.json";
    write_file(file, c.file);
    WindowStateStore store(file);
    auto got = store.get("main");
    ASSERT_EQ(got.has_value(), c.main.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->width, c.main->width) << c.name;
      EXPECT_EQ(got->height, c.main->height) << c.name;
      EXPECT_EQ(got->maximized, c.main->maximized) << c.name;
    }
  }
}

// Read at start on the main thread: a FIFO behind the name (nobody ever writes to it) must not
// hold the start, and the next save replaces the link with a file.
TEST(GtkWindowStateStore, AFifoWhereTheFileShouldBeIsSkippedWithoutWaiting) {
  TempDir dir;
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path file = dir.path / ".window-state.json";
  fs::create_symlink(fifo, file);
  WindowStateStore store(file);
  EXPECT_FALSE(store.get("main").has_value());
  ASSERT_TRUE(store.put("main", {1000, 700, false}));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_json(file)["main"]["width"], 1000);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(GtkWindowStateStore, WritingKeepsOtherLabelsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path / "sub" / ".window-state.json";
  fs::create_directories(file.parent_path());
  write_file(file, R"({"gallery":{"width":1240,"height":820,"maximized":false}})");
  WindowStateStore store(file);
  ASSERT_TRUE(store.put("main", {1000, 700, false}));
  Json doc = read_json(file);
  EXPECT_EQ(doc["gallery"]["width"], 1240);
  EXPECT_EQ(doc["main"]["height"], 700);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // A fresh store sees what the first one wrote.
  WindowStateStore again(file);
  ASSERT_TRUE(again.get("main").has_value());
  EXPECT_EQ(again.get("main")->width, 1000);
}

// Resizing "main" is remembered across shells; "app-x" is neither saved nor restored.
TEST(GtkWindowState, SizeIsRememberedForMainAndNeverForAppWindows) {
  REQUIRE_DISPLAY();
  TempDir dir;
  const fs::path file = dir.path / "com.norvu.desktop" / ".window-state.json";
  FakeApp fake;
  gtk::Options options;
  options.handlers = real_handlers(fake);
  options.window_state_file = file;
  {
    gtk::GtkShell shell(options);
    std::atomic<int> step{0};
    const bool saved = run_shell(
        shell,
        [&]() -> Status {
          Status st = shell.create_window(window_def("main", "about:blank"));
          return st ? shell.create_window(window_def("app-x", "about:blank")) : st;
        },
        [&] {
          if (step == 0) {
            // From a worker, as the window code does.
            EXPECT_TRUE(shell.set_size("main", Size{900, 650}));
            EXPECT_TRUE(shell.set_size("app-x", Size{700, 500}));
            step = 1;
          }
          Json doc = read_json(file);
          return doc.is_object() && doc.contains("main") && doc["main"]["width"] == 900 &&
                 doc["main"]["height"] == 650;
        });
    ASSERT_TRUE(saved) << read_file(file);
  }
  EXPECT_FALSE(read_json(file).contains("app-x")) << read_file(file);

  gtk::GtkShell shell(options);
  Size main_size, app_size;
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        auto def = window_def("main", "about:blank");
        def.visible = false;
        Status st = shell.create_window(def);
        def.label = "app-x";
        return st ? shell.create_window(def) : st;
      },
      [&] {
        auto m = shell.outer_size("main");
        auto a = shell.outer_size("app-x");
        if (!m || !a) return false;
        main_size = *m;
        app_size = *a;
        return true;
      });
  ASSERT_TRUE(done);
  EXPECT_EQ(main_size.width, 900);
  EXPECT_EQ(main_size.height, 650);
  EXPECT_EQ(app_size.width, 800);
  EXPECT_EQ(app_size.height, 600);
}

std::vector<uint8_t> brotli(const std::string& text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

// A page of the embedded assets is on the shell's own origin: the permission check treats it as
// local, so "main" may call commands from it; unknown asset paths answer 404.
TEST(GtkAssets, OwnPagesAreLocalAndUnknownPathsAreNotFound) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  FakeApp fake;
  norvu_lib::config::AppContext context = fake.context;
  const std::string page = fmt::format(R"HTML(<!doctype html><html><head>
<script>const post = (o) => fetch('{}', {{ method: 'POST', body: JSON.stringify(o) }});</script>
<script src="/present.js"></script>
<script src="/missing.js" onerror="post({{ missing: 'error' }})"></script>
</head><body><script>
window.norvu.invoke('ui_heartbeat').then(
  (value) => post({{ origin: location.origin, ok: true, value, present: window.presentLoaded === true }}),
  (error) => post({{ origin: location.origin, ok: false, error }}));
</script></body></html>)HTML",
                                       server.url("localhost", "/result"));
  const auto script = brotli("window.presentLoaded = true;");
  context.assets.add("/present.js", script.data(), script.size());
  const auto compressed = brotli(page);
  context.assets.add("/probe.html", compressed.data(), compressed.size());
  context.main_window.url = std::string(norvu_lib::config::kAssetOrigin) + "/probe.html";
  gtk::Options options = configured_options(context);
  options.handlers = real_handlers(fake);
  gtk::GtkShell shell(options);
  // The configured window is created hidden; pages run all the same.
  const bool done = run_shell(
      shell, [] { return Status{}; }, [&] { return server.results().size() >= 2; });
  ASSERT_TRUE(done) << ::testing::PrintToString(server.requests());
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    if (j.contains("missing")) {
      EXPECT_EQ(j["missing"], "error");
    } else {
      EXPECT_EQ(j["origin"], norvu_lib::config::kAssetOrigin);
      EXPECT_EQ(j["ok"], true) << r;
      EXPECT_EQ(j["present"], true) << r;
    }
  }
}

// The web view inside the toplevel titled `title`, found the way a user's tools would see it.
WebKitWebView* view_of_window(const std::string& title) {
  WebKitWebView* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (!t || title != t) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return found;
}

// The embedded splash page, shown in the configured main window, paints its gradient: a pixel away
// from the logo and the texts is neither white nor the window's plain background, which is what a
// page shows whose root box has no height to paint on.
TEST(ConfigSplash, TheShownSplashPaintsItsGradient) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options = configured_options(fake.context);
  options.handlers = real_handlers(fake);
  gtk::GtkShell shell(options);
  struct Pixel {
    int r = -1, g = -1, b = -1;
  };
  std::mutex mu;
  std::optional<Pixel> pixel;
  std::atomic<bool> asked{false};
  const std::string title = fake.context.main_window.title;
  const bool done = run_shell(
      shell, [&]() -> Status { return shell.show(norvu_lib::names::kMainWindow); },
      [&] {
        if (!asked) {
          shell.post([&] {
            WebKitWebView* view = view_of_window(title);
            if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view) ||
                std::string(webkit_web_view_get_uri(view)) != norvu_lib::config::kSplashUrl) {
              return;
            }
            asked = true;
            struct Ask {
              std::mutex* mu;
              std::optional<Pixel>* pixel;
            };
            webkit_web_view_get_snapshot(
                view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                  std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
                  cairo_surface_t* surface =
                      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                  Pixel p{0, 0, 0};
                  if (surface) {
                    cairo_surface_flush(surface);
                    // ARGB32, native endian: one 32-bit word a pixel; (8, 8) is background.
                    const unsigned char* row = cairo_image_surface_get_data(surface) +
                                               8 * cairo_image_surface_get_stride(surface);
                    uint32_t word = 0;
                    std::memcpy(&word, row + 8 * 4, 4);
                    p = {int((word >> 16) & 0xff), int((word >> 8) & 0xff), int(word & 0xff)};
                    cairo_surface_destroy(surface);
                  }
                  std::lock_guard l(*ask->mu);
                  *ask->pixel = p;
                },
                new Ask{&mu, &pixel});
          });
          return false;
        }
        std::lock_guard l(mu);
        return pixel.has_value();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(done) << "the splash page never finished loading, or no snapshot came";
  std::lock_guard l(mu);
  const std::string rgb = fmt::format("{},{},{}", pixel->r, pixel->g, pixel->b);
  EXPECT_FALSE(pixel->r >= 240 && pixel->g >= 240 && pixel->b >= 240) << "white: " << rgb;
  // Every colour of the gradient (#4f46e5, #7c3aed, #db2777 and the blends between them) has far
  // less green than the window's own background #6366f1, which shows where the page paints nothing.
  EXPECT_LT(pixel->g, 90) << "not the gradient: " << rgb;
}

// The inspector opens on request even though developer extras are off by default.
TEST(GtkWindows, DevtoolsOpenTheInspector) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options;
  options.handlers = real_handlers(fake);
  gtk::GtkShell shell(options);
  std::atomic<bool> opened{false};
  std::atomic<bool> requested{false};
  const bool done = run_shell(
      shell, [&]() -> Status { return shell.create_window(window_def("main", "about:blank")); },
      [&] {
        if (!requested) {
          EXPECT_TRUE(shell.open_devtools("main"));
          requested = true;
        }
        shell.post([&] {
          WebKitWebView* view = view_of_window("main");
          if (view && webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view))) {
            opened = true;
          }
        });
        return opened.load();
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(done) << "no inspector view appeared";
  EXPECT_FALSE(shell.open_devtools("nope"));
}

}  // namespace
}  // namespace norvu_test

namespace norvu_test {
namespace {

// Workers (the engine monitor every 2 s) learn whether a window is shown without the main thread:
// here it is busy in the ready callback, which waits for the worker's answers.
TEST(GtkWindows, WorkersReadVisibilityWithoutTheMainThread) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options;
  options.handlers = real_handlers(fake);
  gtk::GtkShell shell(options);
  struct Seen {
    Result<bool> visible = false, minimized = false, unknown = false;
  };
  auto ask = [&] {
    Seen seen;
    std::thread worker([&] {
      seen.visible = shell.is_visible("main");
      seen.minimized = shell.is_minimized("main");
      seen.unknown = shell.is_visible("nope");
    });
    worker.join();
    return seen;
  };
  std::vector<Seen> seen;
  std::string window;
  const bool unmapped = run_shell(
      shell,
      [&]() -> Status {
        if (auto st = shell.create_window(window_def("main", "about:blank")); !st) return st;
        seen.push_back(ask());
        EXPECT_TRUE(shell.hide("main"));
        seen.push_back(ask());
        EXPECT_TRUE(shell.show("main"));
        return {};
      },
      [&] {
        // A window unmapped by someone else (a window manager iconifying it) is minimized.
        if (window.empty()) {
          auto shown = visible_windows(::getpid(), "main");
          if (shown.empty()) return false;
          window = shown.front();
          run_tool({"xdotool", "windowunmap", window});
        }
        auto minimized = shell.is_minimized("main");
        return minimized.ok() && *minimized;
      },
      std::chrono::seconds(20));
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    ASSERT_TRUE(s.visible.ok()) << s.visible.error();
    ASSERT_TRUE(s.minimized.ok()) << s.minimized.error();
    EXPECT_FALSE(*s.minimized);
    ASSERT_FALSE(s.unknown.ok());
    EXPECT_EQ(s.unknown.error(), "window nope not found");
  }
  EXPECT_TRUE(*seen[0].visible);
  EXPECT_FALSE(*seen[1].visible);
  EXPECT_TRUE(unmapped) << "the unmapped window never counted as minimized";
}

// Workers may ask whether the main thread waits for events (the watchdog answers its own tick then
// instead of waking it): yes while the loop idles, no while a handler holds the main thread.
TEST(GtkWindows, TheMainLoopWaitsOnlyWhileNoHandlerRuns) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options;
  options.handlers = real_handlers(fake);
  gtk::GtkShell shell(options);
  enum class Phase { Idle, Posted, Released };
  Phase phase = Phase::Idle;
  std::atomic<bool> in_handler{false}, release{false};
  std::optional<bool> waiting_in_handler;
  const bool done = run_shell(
      shell, [] { return Status{}; },
      [&] {
        switch (phase) {
          case Phase::Idle:
            if (!shell.main_loop_waiting()) return false;
            EXPECT_TRUE(shell.post([&] {
              in_handler = true;
              while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              in_handler = false;
            }));
            phase = Phase::Posted;
            return false;
          case Phase::Posted:
            if (!in_handler) return false;
            waiting_in_handler = shell.main_loop_waiting();
            release = true;
            phase = Phase::Released;
            return false;
          case Phase::Released:
            return !in_handler && shell.main_loop_waiting();
        }
        return false;
      },
      std::chrono::seconds(20));
  release = true;
  EXPECT_TRUE(done) << "the idle loop never counted as waiting (phase " << static_cast<int>(phase)
                    << ")";
  ASSERT_TRUE(waiting_in_handler.has_value());
  EXPECT_FALSE(*waiting_in_handler) << "a main thread inside a handler counted as waiting";
}

// Every window carries the configuration's icon, app windows included, not only the tray.
TEST(GtkWindows, EveryWindowHasTheProgramsIcon) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options = configured_options(fake.context);
  options.handlers = real_handlers(fake);
  options.main_window.reset();
  gtk::GtkShell shell(options);
  const std::string size = fmt::format("Icon ({} x {})", fake.context.default_icon.width,
                                       fake.context.default_icon.height);
  const std::vector<std::string> labels{"main", "gallery", "app-notes"};
  std::vector<std::string> with_icon;
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        for (const auto& label : labels) {
          if (auto st = shell.create_window(window_def(label, "about:blank")); !st) return st;
        }
        return {};
      },
      [&] {
        with_icon.clear();
        for (const auto& label : labels) {
          for (const auto& w : visible_windows(::getpid(), label)) {
            auto icon = run_tool({"xprop", "-id", w, "_NET_WM_ICON"});
            if (icon && icon->find(size) != std::string::npos) {
              with_icon.push_back(label);
              break;
            }
          }
        }
        return with_icon == labels;
      });
  EXPECT_TRUE(done) << "with the icon: " << with_icon.size();
}

// The main window's page starts before the ready callback, which then waits for the loop to serve
// what the page queued: never for ever on a loop that is never idle, and still ahead of every
// closure posted before it ran, as the setup step needs.
TEST(GtkShellReady, ComesOnABusyLoopAndAheadOfEarlierPosts) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options = configured_options(fake.context);
  options.handlers = real_handlers(fake);
  gtk::GtkShell shell(options);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard lock(mu);
    order.emplace_back(what);
  };
  // Work at the default priority on every pass: the loop never goes idle.
  const guint busy = g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  ASSERT_TRUE(shell.post([&] { note("posted before the loop"); }));
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        note("ready");
        EXPECT_TRUE(shell.window_exists("main"));
        (void)shell.post([&] { note("posted by the callback"); });
        return {};
      },
      [&] {
        std::lock_guard lock(mu);
        return order.size() == 3;
      },
      std::chrono::seconds(30));
  g_source_remove(busy);
  EXPECT_TRUE(done) << "the ready callback never came";
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "posted before the loop",
                                             "posted by the callback"}));
}

// Work that waits for a window's first page runs once that page has loaded, or after its bound when
// the page never ends loading; at once for a window with no page to wait for or whose first page
// is done.
TEST(GtkShellFirstLoad, WaitsForTheFirstPageOrItsBound) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/page.html", "<!doctype html><p>page</p>");
  // Takes the connection and never answers: that page never ends loading.
  const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stalled, 8), 0);
  ASSERT_EQ(::getsockname(stalled, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string stalled_url = fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port));

  ScratchDir dir("norvu-first-load");
  FakeApp fake;
  gtk::Options options;
  options.handlers = real_handlers(fake);
  options.window_report = dir.path() / "report.jsonl";
  gtk::GtkShell shell(options);
  auto loaded = [&](const std::string& label) {
    return read_file(options.window_report)
               .find(R"({"label":")" + label + R"(","event":"load-finished")") != std::string::npos;
  };
  std::mutex mu;
  std::vector<std::string> ran;  // "<what> <whether its window had loaded then>"
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(what));
  };
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> stalled_after;
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        if (auto st =
                shell.create_window(window_def("main", server.url("localhost", "/page.html")));
            !st) {
          return st;
        }
        if (auto st = shell.create_window(window_def("stalled", stalled_url)); !st) return st;
        shell.after_first_load("main", std::chrono::minutes(2), [&] {
          note(fmt::format("main {}", loaded("main")));
          // Its first page is done: the next wait ends at once.
          shell.after_first_load("main", std::chrono::minutes(2),
                                 [&] { note(fmt::format("main again {}", loaded("main"))); });
        });
        shell.after_first_load("stalled", std::chrono::milliseconds(300), [&] {
          stalled_after = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start);
          note(fmt::format("stalled {}", loaded("stalled")));
        });
        shell.after_first_load("nowhere", std::chrono::minutes(2), [&] { note("nowhere"); });
        return {};
      },
      [&] {
        std::lock_guard lock(mu);
        return ran.size() == 4;
      },
      std::chrono::seconds(60));
  ::close(stalled);
  EXPECT_TRUE(done) << "what ran: " << ::testing::PrintToString(ran);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran,
            (std::vector<std::string>{"main again true", "main true", "nowhere", "stalled false"}));
  ASSERT_TRUE(stalled_after.has_value());
  EXPECT_GE(*stalled_after, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace norvu_test
