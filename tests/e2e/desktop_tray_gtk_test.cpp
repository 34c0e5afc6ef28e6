// The shell's windows and tray on the real GTK shell, inside this process: a real close request
// hides "main", the tray's menu (driven through the menu model exported on the session bus, as a
// tray host drives it) shows it again and opens the gallery once. The engine is not involved, so
// nothing here binds the engine port.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_util.h"
#include "config/context.h"
#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "engine/supervisor.h"
#include "gtk_test_util.h"
#include "support/desktop_tools.h"
#include "support/engine_control.h"
#include "support/fake_subsystems.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "update/manager.h"

namespace norvu_test {
namespace {

using norvu_lib::Status;

// The shell wired as start-up wires it: window events to on_window_event, the tray to the
// shell's menu handlers; the configuration's main window shown by show_main_window.
struct ShellRig {
  TemporaryHome home{"norvu-shell-home"};
  norvu_lib::config::AppContext context = norvu_lib::config::build_app_context();
  norvu_lib::AppState state;
  // No updater service: showing the main window starts no check.
  norvu_lib::update::Manager updates{norvu_lib::update::default_deps()};
  std::unique_ptr<gtk::GtkShell> shell;
  std::unique_ptr<norvu_lib::sidecar::Supervisor> engine;
  norvu_test::FakeSubsystems fakes;
  std::unique_ptr<norvu_lib::App> app;

  ShellRig() {
    home.env().set("LANGUAGE", "de");
    gtk::Options options = configured_options(context);
    options.handlers.window_events = [this](std::string_view label,
                                            norvu_lib::platform::WindowEvent& e) {
      norvu_lib::on_window_event(*app, label, e);
    };
    shell = std::make_unique<gtk::GtkShell>(options);
    norvu_lib::Services s;
    s.shell = shell.get();
    s.dialogs = shell.get();
    s.tray = shell.get();
    s.opener = shell.get();
    norvu_lib::sidecar::SupervisorConfig engine_config;
    engine_config.needs_elevation = [] { return false; };
    engine = std::make_unique<norvu_lib::sidecar::Supervisor>(norvu_test::real_os(), engine_config);
    app = std::make_unique<norvu_lib::App>(
        s,
        norvu_lib::Subsystems{*engine, updates, fakes.packages, fakes.watchdog, fakes.threads,
                              fakes.desktop},
        norvu_test::real_os(), state, context, std::vector<std::string>{"/opt/norvu/norvu"});
  }
  Status ready() {
    norvu_lib::show_main_window(*app);
    return norvu_lib::build_tray(*app);
  }
};

TEST(ShellTray, MenuIsExportedInTheUsersLanguage) {
  REQUIRE_DISPLAY();
  ShellRig rig;
  std::vector<std::pair<int, std::string>> items;
  const bool done = run_shell(
      *rig.shell, [&] { return rig.ready(); },
      [&] {
        auto owner = menu_owner(::getpid());
        if (!owner) return false;
        items = menu_items(*owner);
        return items.size() == 5;
      });
  ASSERT_TRUE(done) << "the tray menu was not exported";
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"norvu öffnen", "norvu Galerie", "Systemverwaltung",
                                              "-", "Beenden"}));
}

TEST(ShellTray, CloseHidesMainAndTheShowItemBringsItBack) {
  REQUIRE_DISPLAY();
  ShellRig rig;
  std::atomic<int> step{0};
  std::string owner;
  const bool done = run_shell(
      *rig.shell, [&] { return rig.ready(); },
      [&] {
        auto& shell = *rig.shell;
        switch (step.load()) {
          case 0: {  // main shown, menu exported
            auto o = menu_owner(::getpid());
            auto v = shell.is_visible("main");
            if (!o || !v.ok() || !*v) return false;
            owner = *o;
            // The title matches the main window's X windows (the toplevel and, without a window
            // manager, GTK's own helper); only the toplevel takes the close request.
            auto mains = visible_windows(::getpid(), rig.context.main_window.title);
            if (mains.empty()) return false;
            for (const auto& w : mains) EXPECT_TRUE(send_close(w));
            step = 1;
            return false;
          }
          case 1: {  // hidden, not destroyed
            auto v = shell.is_visible("main");
            if (!v.ok() || *v) return false;
            EXPECT_TRUE(shell.window_exists("main"));
            EXPECT_TRUE(click_menu_item(owner, "norvu öffnen"));
            step = 2;
            return false;
          }
          default: {
            auto v = shell.is_visible("main");
            return v.ok() && *v;
          }
        }
      });
  EXPECT_TRUE(done) << "stopped at step " << step.load();
}

// A host that finds the item through the session's watcher and calls Activate on a left click
// shows the hidden main window; the item it registered names the menu the other tests drive.
TEST(ShellTray, ActivateFromTheHostShowsTheHiddenMainWindow) {
  REQUIRE_DISPLAY();
  PrivateSessionBus bus;
  auto watcher = tray_watcher(bus);
  ASSERT_TRUE(poll_until([&] { return watcher->owns_name(); }, 10s));
  ShellRig rig;
  std::atomic<int> step{0};
  std::string item;
  const bool done = run_shell(
      *rig.shell, [&] { return rig.ready(); },
      [&] {
        auto& shell = *rig.shell;
        switch (step.load()) {
          case 0: {  // registered, main shown
            auto calls = watcher->calls();
            auto v = shell.is_visible("main");
            if (calls.empty() || !v.ok() || !*v) {
              for (auto& c : calls) g_variant_unref(c.params);
              return false;
            }
            EXPECT_EQ(calls[0].method, "RegisterStatusNotifierItem");
            const gchar* service = nullptr;
            g_variant_get(calls[0].params, "(&s)", &service);
            item = service;
            for (auto& c : calls) g_variant_unref(c.params);
            GVariant* menu = watcher->call(
                item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
            EXPECT_NE(menu, nullptr);
            if (menu) {
              GVariant* path = nullptr;
              g_variant_get(menu, "(v)", &path);
              EXPECT_STREQ(g_variant_get_string(path, nullptr), kTrayMenuPath);
              g_variant_unref(path);
              g_variant_unref(menu);
            }
            EXPECT_TRUE(shell.hide("main").ok());
            step = 1;
            return false;
          }
          case 1: {  // hidden: the host's left click
            auto v = shell.is_visible("main");
            if (!v.ok() || *v) return false;
            GVariant* r = watcher->call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                        "Activate", g_variant_new("(ii)", 10, 10), nullptr);
            EXPECT_NE(r, nullptr);
            if (r) g_variant_unref(r);
            step = 2;
            return false;
          }
          default: {
            auto v = shell.is_visible("main");
            return v.ok() && *v;
          }
        }
      });
  EXPECT_TRUE(done) << "stopped at step " << step.load();
}

TEST(ShellTray, GalleryOpensOnceOnItsPageAndIsReused) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/", "<!doctype html><title>gallery</title><p>gallery</p>");
  ShellRig rig;
  rig.state.sidecar_port.set(server.port());
  std::atomic<int> step{0};
  std::string owner;
  const bool done = run_shell(
      *rig.shell, [&] { return rig.ready(); },
      [&] {
        auto& shell = *rig.shell;
        switch (step.load()) {
          case 0: {
            auto o = menu_owner(::getpid());
            if (!o) return false;
            owner = *o;
            EXPECT_TRUE(click_menu_item(owner, "norvu Galerie"));
            step = 1;
            return false;
          }
          case 1: {
            if (visible_windows(::getpid(), "norvu Galerie").empty()) return false;
            if (server.requests().empty()) return false;
            EXPECT_TRUE(shell.unminimize("gallery").ok());
            EXPECT_TRUE(click_menu_item(owner, "norvu Galerie"));
            // Choices are handled in order: once "show" has been handled, so was the gallery.
            EXPECT_TRUE(shell.hide("main").ok());
            EXPECT_TRUE(click_menu_item(owner, "norvu öffnen"));
            step = 2;
            return false;
          }
          default: {
            auto v = shell.is_visible("main");
            if (!v.ok() || !*v) return false;
            EXPECT_TRUE(shell.window_exists("gallery"));
            return true;
          }
        }
      });
  ASSERT_TRUE(done) << "stopped at step " << step.load();
  int page_loads = 0;
  for (const auto& r : server.requests()) {
    if (r == "GET /") ++page_loads;
  }
  EXPECT_EQ(page_loads, 1) << "the gallery was loaded again";
}

// The quit question on the real dialog, with the engine calls recorded: closing the question is
// the cancelling answer and changes nothing; the confirming (default) button stops the engine and
// ends the loop with exit code 0.
TEST(ShellQuit, QuestionOnTheRealDialogCancelThenConfirm) {
  REQUIRE_DISPLAY();
  ShellRig rig;
  rig.home.env().set("LANGUAGE", "en");
  std::mutex mu;
  std::vector<std::string> calls;
  norvu_lib::EngineOps ops{
      [&] {
        std::lock_guard l(mu);
        calls.push_back("count");
        return norvu_lib::sidecar::JobsCount{norvu_lib::sidecar::JobsCount::Kind::Count, 3};
      },
      [&] {
        std::lock_guard l(mu);
        calls.push_back("stop");
      }};
  auto recorded = [&] {
    std::lock_guard l(mu);
    return calls;
  };
  auto quit = [&] {
    rig.shell->post([&] { norvu_lib::handle_tray_menu_event(*rig.app, "quit", ops); });
  };
  std::atomic<bool> loop_ended{false};
  std::string failure;
  std::thread driver([&] {
    auto question = [&] { return visible_windows(::getpid(), "Quit norvu"); };
    std::vector<std::string> q;
    quit();
    if (!poll_until([&] { return !(q = question()).empty(); }, 20s, 100ms)) {
      failure = "no question";
    } else {
      // A question that is mapped but not yet listening for the close request ignores it; ask
      // again until it is gone.
      const bool closed = poll_until(
          [&] {
            auto open = question();
            for (const auto& w : open) send_close(w);
            return open.empty();
          },
          60s, 200ms);
      if (!closed) failure = "not closed";
    }
    if (failure.empty() && recorded() != std::vector<std::string>{"count"}) {
      failure = "cancel acted:";
      for (const auto& c : recorded()) failure += " " + c;
    }
    if (failure.empty()) {
      quit();
      if (!poll_until([&] { return !(q = question()).empty(); }, 20s, 100ms)) {
        failure = "no second question";
      } else {
        run_tool({"xdotool", "windowfocus", "--sync", q.back()});
        run_tool({"xdotool", "key", "--window", q.back(), "Return"});
      }
    }
    if (!failure.empty() || !poll_until([&] { return loop_ended.load(); }, 20s, 100ms)) {
      rig.shell->exit(99);
    }
  });
  const int code = rig.shell->run([&] { return rig.ready(); });
  loop_ended = true;
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"count", "count", "stop"}));
}

}  // namespace
}  // namespace norvu_test
