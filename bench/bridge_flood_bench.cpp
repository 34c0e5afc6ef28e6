// ui_heartbeat round trips of the main page while a refused frame inside it (another origin) sends
// sixty messages of 8 MB through the bridge. Each refused message must cost the program's main
// thread next to nothing, so the page's heartbeat keeps its pace. Figures taken during the flood:
// the page's round trips (the frame shares the page's web process, so they include what the frame
// itself burns there), the gaps between heartbeats arriving at the native side, and how late a 10
// ms timer of the program's main loop fires. Median, p99 and max. Run under
// scripts/with-display.sh.
//   bridge_flood_bench [messages] [megabytes]

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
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
  const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  if (!gtk::GtkShell::init(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  HttpTestServer server;
  server.serve("/flood.html", fmt::format(R"HTML(<!doctype html><html><body><script>
(async () => {{
  const pad = 'x'.repeat({} << 20);
  let refused = 0;
  await new Promise((r) => setTimeout(r, 300));
  parent.postMessage('flood-start', '*');
  for (let i = 0; i < {}; i++) {{
    try {{ await window.norvu.invoke('ui_heartbeat', {{ pad }}); }} catch (e) {{ refused++; }}
  }}
  parent.postMessage('flood-end:' + refused, '*');
}})();
</script></body></html>)HTML",
                                          megabytes, messages));
  server.serve("/main.html", fmt::format(R"HTML(<!doctype html><html><body>
<iframe src="{}"></iframe><script>
let flooding = false, done = false, refused = 0;
const trips = [];
window.addEventListener('message', (ev) => {{
  if (ev.data === 'flood-start') flooding = true;
  if (typeof ev.data === 'string' && ev.data.startsWith('flood-end:')) {{
    done = true;
    refused = Number(ev.data.slice(10));
  }}
}});
(async () => {{
  while (!done) {{
    const t0 = performance.now();
    await window.norvu.invoke('ui_heartbeat');
    if (flooding) trips.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 20));
  }}
  await fetch('/result', {{ method: 'POST', body: JSON.stringify({{ trips, refused }}) }});
}})();
</script></body></html>)HTML",
                                         server.url("127.0.0.1", "/flood.html")));
  FakeApp fake;
  gtk::Options options;
  // The bench's server stands in for the engine.
  // The flood's span at the native side: from the frame's first refused message to its last.
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint flood_first{}, flood_last{};
  options.handlers.acl = [&, port = server.port()](std::string_view l, std::string_view o,
                                                   std::string_view c) {
    const bool allowed = norvu_lib::config::acl_allows(l, o, c, port);
    if (!allowed) {
      flood_last = std::chrono::steady_clock::now();
      if (flood_first == TimePoint{}) flood_first = flood_last;
    }
    return allowed;
  };
  options.handlers.acl_refusal = [](std::string_view c) {
    return norvu_lib::config::acl_refusal(c);
  };
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // main thread only
  options.handlers.commands = [&](const norvu_lib::platform::PageCaller&, const std::string& c,
                                  const Json& a, gtk::CommandReply r,
                                  const norvu_lib::ArgKeyOrder& order) {
    if (!a.contains("pad")) arrivals.push_back(std::chrono::steady_clock::now());
    return norvu_lib::invoke_handler(fake.app, c, a, std::move(r), order);
  };
  // The main loop's own pace: a 10 ms timer and how late each firing comes.
  struct Pace {
    std::chrono::steady_clock::time_point due;
    std::vector<std::pair<std::chrono::steady_clock::time_point, double>> late;
  } pace{std::chrono::steady_clock::now() + std::chrono::milliseconds(10), {}};
  g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pace*>(data);
        const auto now = std::chrono::steady_clock::now();
        p->late.emplace_back(now, std::chrono::duration<double, std::milli>(now - p->due).count());
        p->due = now + std::chrono::milliseconds(10);
        return G_SOURCE_CONTINUE;
      },
      &pace);
  gtk::GtkShell shell(options);
  const auto started = std::chrono::steady_clock::now();
  norvu_bench::run_page(shell, server, "/main.html", std::chrono::minutes(10));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto results = server.results();
  if (results.empty()) {
    std::fprintf(stderr, "the page reported nothing\n");
    return 1;
  }
  const Json r = Json::parse(results.front());
  std::vector<double> t = r["trips"].get<std::vector<double>>();
  if (t.empty()) {
    std::fprintf(stderr, "no heartbeat during the flood\n");
    return 1;
  }
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
    };
    return fmt::format("median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms", at(0.5), at(0.99),
                       v.back());
  };
  std::vector<double> gaps;
  const std::size_t during = std::min(arrivals.size(), t.size() + 1);
  for (std::size_t i = arrivals.size() - during + 1; i < arrivals.size(); ++i) {
    gaps.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  std::printf("%d refused messages of %d MB (%d refused as expected) in %.1f s\n", messages,
              megabytes, r["refused"].get<int>(), seconds);
  std::printf("  ui_heartbeat round trip seen by the page (%zu calls): %s\n", t.size(),
              stats(t).c_str());
  if (gaps.size() > 1) {
    std::printf("  gaps between heartbeats at the native side (20 ms pause each): %s\n",
                stats(gaps).c_str());
  }
  std::vector<double> late;
  for (const auto& [when, ms] : pace.late) {
    if (when >= flood_first && when <= flood_last) late.push_back(ms);
  }
  if (!late.empty()) {
    std::printf(
        "  lateness of a 10 ms timer of the program's main loop during the flood (%zu "
        "firings over %.1f s): %s (target: p99 < 100 ms)\n",
        late.size(), std::chrono::duration<double>(flood_last - flood_first).count(),
        stats(late).c_str());
  }
  return 0;
}
