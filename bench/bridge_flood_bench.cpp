// ui_heartbeat round trips of the main page while a refused frame inside it (another origin) sends
// sixty messages of 8 MB through the bridge. Each refused message must cost the main thread next to
// nothing, so the page's heartbeat keeps its pace. Median, p99 and max of the round trips taken
// during the flood. Run under scripts/with-display.sh.
//   bridge_flood_bench [messages] [megabytes]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/permissions.h"
#include "lib/dispatcher.h"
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
  options.handlers.acl = [port = server.port()](std::string_view l, std::string_view o,
                                                std::string_view c) {
    return norvu_lib::config::acl_allows(l, o, c, port);
  };
  options.handlers.acl_refusal = [](std::string_view c) {
    return norvu_lib::config::acl_refusal(c);
  };
  options.handlers.commands = [&](const std::string& c, const Json& a, gtk::CommandReply r) {
    return norvu_lib::invoke_handler(fake.app, c, a, std::move(r));
  };
  gtk::GtkShell shell(options);
  const auto started = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    server.wait_for([](const auto& r) { return !r.empty(); }, std::chrono::minutes(10));
    shell.exit(0);
  });
  shell.run([&]() -> norvu_lib::Status {
    norvu_lib::platform::WindowDef def;
    def.label = "main";
    def.url = server.url("localhost", "/main.html");
    def.width = 800;
    def.height = 600;
    return shell.create_window(def);
  });
  watcher.join();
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
  std::sort(t.begin(), t.end());
  auto at = [&](double q) {
    return t[std::min(t.size() - 1, static_cast<std::size_t>(q * t.size()))];
  };
  std::printf(
      "%d refused messages of %d MB (%d refused as expected) in %.1f s; ui_heartbeat of the main "
      "page during the flood over %zu calls: median %.1f ms, p99 %.1f ms, max %.1f ms "
      "(target: p99 < 100 ms)\n",
      messages, megabytes, r["refused"].get<int>(), seconds, t.size(), at(0.5), at(0.99), t.back());
  return 0;
}
