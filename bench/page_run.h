#pragma once
// The benchmarks that time a page through the real shell all do the same: load one page of the
// test server in the window "main", run the loop until the page has posted its result (or a
// time-out has passed), and end the loop.

#include <chrono>
#include <string>
#include <thread>

#include "platform/gtk/gtk_shell.h"
#include "support/http_test_server.h"

namespace norvu_bench {

inline void run_page(norvu_lib::platform::gtk::GtkShell& shell,
                     const norvu_test::HttpTestServer& server, const std::string& path,
                     std::chrono::milliseconds timeout) {
  std::thread watcher([&] {
    server.wait_for([](const auto& r) { return !r.empty(); }, timeout);
    shell.exit(0);
  });
  shell.run([&]() -> norvu_lib::Status {
    norvu_lib::platform::WindowDef def;
    def.label = "main";
    def.url = server.url("localhost", path);
    return shell.create_window(def);
  });
  watcher.join();
}

}  // namespace norvu_bench
