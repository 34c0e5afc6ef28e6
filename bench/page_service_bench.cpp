// A page-service round trip (path.join) beside a command's (ui_heartbeat), through the real bridge
// and permission check: a page awaits `calls` of each, one after the other, in alternating blocks.
// Each round trip is the time between two calls of the same kind arriving at the native side.
// Median of each and their ratio (target: path.join no slower than 1.2x ui_heartbeat). Run under
// scripts/with-display.sh.
//   page_service_bench [calls]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "config/permissions.h"
#include "page_run.h"
#include "page_services/page_services.h"
#include "platform/gtk/gtk_shell.h"
#include "support/fake_shell.h"
#include "support/http_test_server.h"

using namespace norvu_test;
namespace gtk = norvu_lib::platform::gtk;
using norvu_lib::Json;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  if (!gtk::GtkShell::init(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  HttpTestServer server;
  server.serve("/bench.html", R"HTML(<!doctype html><html><body><script>
(async () => {
  try {
  const n = Number(new URLSearchParams(location.search).get('n'));
  const heartbeat = () => window.norvu.invoke('ui_heartbeat');
  const join = () => window.norvu.path.join('a', 'b', '../c');
  for (let i = 0; i < 50; ++i) { await heartbeat(); await join(); }  // warm-up
  const block = 100;
  for (let done = 0; done < n; done += block) {
    for (let i = 0; i < block; ++i) await heartbeat();
    for (let i = 0; i < block; ++i) await join();
  }
  await fetch('/result', { method: 'POST', body: 'done' });
  } catch (e) {
    await fetch('/result', { method: 'POST', body: 'failed: ' + e });
  }
})();
</script></body></html>)HTML");
  FakeApp fake;
  norvu_lib::page_services::PageServices services(
      fake.app, {&fake.shell, &fake.shell, &fake.shell, &fake.shell, &fake.shell, &fake.shell},
      {"0", [] { return std::string("bin"); }});
  gtk::Options options;
  const uint16_t port = server.port();  // the page is served as the engine would serve it
  options.handlers.acl = [port](std::string_view l, std::string_view o, std::string_view c) {
    return norvu_lib::config::acl_allows(l, o, c, port);
  };
  struct Arrival {
    Clock::time_point at;
    bool service;
  };
  std::vector<Arrival> arrivals;  // main thread only
  arrivals.reserve(static_cast<std::size_t>(calls) * 2 + 256);
  options.handlers.commands = [&](const norvu_lib::platform::PageCaller& caller,
                                  const std::string& c, const Json& a, gtk::CommandReply r,
                                  const norvu_lib::ArgKeyOrder& order) {
    const bool service = c.find('.') != std::string::npos;
    arrivals.push_back({Clock::now(), service});
    if (service) return services.invoke(caller, c, a, std::move(r));
    return norvu_lib::invoke_handler(fake.app, c, a, std::move(r), order);
  };
  gtk::GtkShell shell(options);
  norvu_bench::run_page(shell, server, "/bench.html?n=" + std::to_string(calls),
                        std::chrono::minutes(3));
  const std::vector<std::string> results = server.results();
  if (results.empty() || results.front() != "done") {
    std::fprintf(stderr, "the page reported %s\n",
                 results.empty() ? "nothing" : results.front().c_str());
    return 1;
  }
  // Gaps between two consecutive arrivals of the same kind, past the warm-up.
  std::vector<double> heartbeat, join;
  for (std::size_t i = 100 + 1; i < arrivals.size(); ++i) {
    if (arrivals[i].service != arrivals[i - 1].service) continue;
    const double ms =
        std::chrono::duration<double, std::milli>(arrivals[i].at - arrivals[i - 1].at).count();
    (arrivals[i].service ? join : heartbeat).push_back(ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double h = median(heartbeat);
  const double j = median(join);
  std::printf(
      "round trips over %zu + %zu calls: ui_heartbeat median %.3f ms, path.join median %.3f ms, "
      "ratio %.2f (target: <= 1.20)\n",
      heartbeat.size(), join.size(), h, j, h > 0 ? j / h : 0.0);
  return 0;
}
