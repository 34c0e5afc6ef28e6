// ui_heartbeat round trips through the real bridge: a page awaits 1000 calls one after the other.
// The page's clock is coarsened to whole milliseconds, so each round trip is taken as the time
// between two calls arriving at the native side (reply to the page, its await, the next request);
// the page's own total gives the mean as a cross-check. Median and p99. Run under
// scripts/with-display.sh.
//   heartbeat_bench [calls (1000)] [--short]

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
#include "platform/gtk/gtk_shell.h"
#include "support/fake_shell.h"
#include "support/http_test_server.h"

using namespace norvu_test;
namespace gtk = norvu_lib::platform::gtk;
using norvu_lib::Json;

int main(int argc, char** argv) {
  int calls = 1000;
  for (int i = 1; i < argc; ++i) {
    calls = std::string(argv[i]) == "--short" ? 50 : std::max(10, std::atoi(argv[i]));
  }
  if (!gtk::GtkShell::init(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  HttpTestServer server;
  server.serve("/bench.html", R"HTML(<!doctype html><html><body><script>
(async () => {
  const n = Number(new URLSearchParams(location.search).get('n'));
  for (let i = 0; i < 50; ++i) await window.norvu.invoke('ui_heartbeat');  // warm-up
  const t0 = performance.now();
  for (let i = 0; i < n; ++i) await window.norvu.invoke('ui_heartbeat');
  const total = performance.now() - t0;
  await fetch('/result', { method: 'POST', body: JSON.stringify({ total }) });
})();
</script></body></html>)HTML");
  FakeApp fake;
  gtk::Options options;
  // The bench's server stands in for the engine.
  options.handlers.acl = [port = server.port()](std::string_view l, std::string_view o,
                                                std::string_view c) {
    return norvu_lib::config::acl_allows(l, o, c, port);
  };
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // main thread only
  arrivals.reserve(static_cast<std::size_t>(calls) + 64);
  options.handlers.commands = [&](const norvu_lib::platform::PageCaller&, const std::string& c,
                                  const Json& a, gtk::CommandReply r,
                                  const norvu_lib::ArgKeyOrder& order) {
    arrivals.push_back(std::chrono::steady_clock::now());
    return norvu_lib::invoke_handler(fake.app, c, a, std::move(r), order);
  };
  gtk::GtkShell shell(options);
  norvu_bench::run_page(shell, server, "/bench.html?n=" + std::to_string(calls),
                        std::chrono::minutes(5));
  auto results = server.results();
  if (results.empty()) {
    std::fprintf(stderr, "the page reported nothing\n");
    return 1;
  }
  const double total = Json::parse(results.front())["total"].get<double>();
  // The last `calls` arrivals are the measured ones; their gaps are calls - 1 round trips.
  std::vector<double> t;
  for (std::size_t i = arrivals.size() - static_cast<std::size_t>(calls) + 1; i < arrivals.size();
       ++i) {
    t.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::sort(t.begin(), t.end());
  auto at = [&](double q) {
    return t[std::min(t.size() - 1, static_cast<std::size_t>(q * t.size()))];
  };
  std::printf(
      "ui_heartbeat round trip over %zu calls: median %.3f ms, p99 %.3f ms, max %.3f ms; the "
      "page's "
      "mean %.3f ms (target: median < 1 ms)\n",
      t.size(), at(0.5), at(0.99), t.back(), total / calls);
  return 0;
}
