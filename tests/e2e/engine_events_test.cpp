// The start events reach every page: a gallery page that outlives its engine hears the next
// start's sidecar-ready with the port. The gallery is opened through the tray menu that the
// program exports on the session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/desktop_tools.h"
#include "support/e2e_harness.h"

namespace norvu_test {
namespace {

// Runs in every engine page; only the gallery listens. The event arrives while the new engine may
// not listen yet, so its report is retried until the engine takes it.
constexpr const char* kGalleryScript = R"JS(
if (location.hash !== '#/gallery') return;
listen('sidecar-ready', function (port) {
  (async function () {
    for (let i = 0; i < 600; ++i) {
      try {
        const r = await fetch('/__test/result', {method: 'POST',
            headers: {'Content-Type': 'application/json'},
            body: JSON.stringify({name: 'gallery:sidecar-ready', value: port, page: location.href})});
        if (r.ok) return;
      } catch (e) {}
      await new Promise(function (done) { setTimeout(done, 100); });
    }
  })();
});
report('gallery-listening', true);
)JS";

TEST(EngineEvents, ARestartTellsAPageThatOutlivedItsEngineTheNewPort) {
  NorvuProcess norvu({.env = {{"LANGUAGE", "en"}},
                      .control = EngineControl().heartbeat_ms(0).script(kGalleryScript)});
  ASSERT_TRUE(norvu.wait_window("main", "load-finished", 90s, [](const Json& f) {
    return f.value("url", "").rfind("http://localhost:8555", 0) == 0;
  }));
  std::optional<std::string> owner;
  ASSERT_TRUE(poll_until([&] { return (owner = menu_owner(norvu.pid())).has_value(); }, 20s, 200ms))
      << "the tray menu was not exported on the session bus";
  ASSERT_TRUE(click_menu_item(*owner, "norvu Gallery"));
  ASSERT_TRUE(norvu.engine().wait_result("gallery-listening", 30s)) << "the gallery never listened";
  EXPECT_TRUE(norvu.engine().results_named("gallery:sidecar-ready").empty());

  ASSERT_TRUE(norvu.signal_engine(SIGKILL));
  ASSERT_TRUE(norvu.engine().wait_start(2, 60s)) << "no new engine";
  auto heard = norvu.engine().wait_result("gallery:sidecar-ready", 60s);
  ASSERT_TRUE(heard) << "the gallery page never heard sidecar-ready";
  EXPECT_EQ((*heard)["value"], 8555);
  EXPECT_EQ((*heard)["page"], "http://localhost:8555/#/gallery");
  EXPECT_EQ(norvu.engine().results_named("gallery:sidecar-ready").size(), 1u);
}

}  // namespace
}  // namespace norvu_test
