#pragma once
// Shared pieces of the in-process GTK shell tests: a display check, a shell wired as the program
// wires it over a FakeApp, and a loop runner that ends the loop once a condition holds (or a
// deadline passes).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "commands/dispatcher.h"
#include "config/context.h"
#include "config/permissions.h"
#include "page_services/page_services.h"
#include "platform/gtk/gtk_shell.h"
#include "shell_handlers.h"
#include "support/fake_shell.h"
#include "support/http_test_server.h"

namespace norvu_test {

namespace gtk = norvu_lib::platform::gtk;

inline bool gtk_ready() {
  static const bool ok = gtk::GtkShell::init(nullptr, nullptr);
  return ok;
}

#define REQUIRE_DISPLAY()                                                     \
  ASSERT_TRUE(gtk_ready()) << "no X display: run the end-to-end tests under " \
                              "scripts/with-display.sh"

// The handlers the program installs, over a FakeApp: the real permission check (and its refusal
// text) in front of the real dispatcher, the real link policy and window events. A test server
// stands in for the engine: its port is the engine's port of the check.
inline gtk::Handlers real_handlers(FakeApp& fake,
                                   uint16_t engine_port = norvu_lib::names::kEnginePort) {
  return norvu_lib::make_shell_handlers(fake.app, nullptr, engine_port);
}

// What start-up gives the shell from the configuration: names, the embedded pages on their origin
// and the configured main window.
inline gtk::Options configured_options(const norvu_lib::config::AppContext& context) {
  gtk::Options o;
  o.product_name = context.product_name;
  o.identifier = context.identifier;
  o.default_icon = context.default_icon;
  o.asset_scheme = std::string(norvu_lib::config::kAssetScheme);
  o.asset_host = std::string(norvu_lib::config::kAssetHost);
  o.load_asset = [&context](std::string_view path) { return context.assets.load(path); };
  o.main_window = context.main_window;
  return o;
}

// The same with the page services over the shell itself, as start-up wires them: names with a dot
// go to them, the rest to the dispatcher.
inline gtk::Handlers real_handlers(FakeApp& fake, norvu_lib::page_services::PageServices& services,
                                   uint16_t engine_port = norvu_lib::names::kEnginePort) {
  return norvu_lib::make_shell_handlers(fake.app, &services, engine_port);
}

// Runs the shell's loop with on_ready; a watcher thread calls until() until it answers true or the
// deadline passes, then ends the loop. Answers whether until() held. The deadline only bounds a
// failing test: web processes start and pages load slowly while other tests load the machine.
inline bool run_shell(gtk::GtkShell& shell, const std::function<norvu_lib::Status()>& on_ready,
                      const std::function<bool()>& until,
                      std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
  std::atomic<bool> held{false};
  std::thread watcher([&] {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (until()) {
        held = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval
    }
    shell.exit(0);
  });
  shell.run(on_ready);
  watcher.join();
  return held;
}

inline norvu_lib::platform::WindowDef window_def(const std::string& label, const std::string& url) {
  norvu_lib::platform::WindowDef def;
  def.label = label;
  def.url = url;
  def.title = label;
  def.width = 800;
  def.height = 600;
  def.visible = true;
  return def;
}

}  // namespace norvu_test
