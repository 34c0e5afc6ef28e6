// The start events reach every page: a gallery page that outlives its engine hears the next
// start's sidecar-ready with the port. The gallery is opened through the tray menu that the
// program exports on the session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/e2e_harness.h"

extern char** environ;

namespace norvu_test {
namespace {

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/com_norvu_desktop/Menu";

std::optional<std::string> run_tool(std::vector<std::string> argv) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && dir.front() == '/' && ::access((dir + "/" + argv[0]).c_str(), X_OK) == 0) {
      argv[0] = dir + "/" + argv[0];
      break;
    }
  }
  ScratchDir scratch("norvu-tool");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  Child child(argv, env, scratch.path(), scratch.path() / "out", scratch.path() / "err");
  auto code = child.wait_exit(20s);
  if (!code || *code != 0) return std::nullopt;
  return read_file(scratch.path() / "out");
}

std::optional<std::string> gdbus(const std::string& dest, const std::string& path,
                                 const std::string& method, std::vector<std::string> args) {
  std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", dest,
                                "--object-path", path,   "--method",  method,   "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

// The bus name of the program's connection that serves the tray menu.
std::optional<std::string> menu_owner(pid_t pid) {
  auto names =
      gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames", {});
  if (!names) return std::nullopt;
  std::regex unique("'(:[0-9.]+)'");
  for (auto it = std::sregex_iterator(names->begin(), names->end(), unique);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    auto owner = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
    if (owner && owner->find("uint32 " + std::to_string(pid) + ",") != std::string::npos &&
        gdbus(name, kMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"})) {
      return name;
    }
  }
  return std::nullopt;
}

bool click(const std::string& owner, const std::string& label) {
  auto layout = gdbus(owner, kMenuPath, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  if (!layout) return false;
  std::regex item(R"(\((\d+), \{([^}]*)\})");
  for (auto it = std::sregex_iterator(layout->begin(), layout->end(), item);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[2].str().find("'label': <'" + label + "'>") != std::string::npos) {
      return gdbus(owner, kMenuPath, "com.canonical.dbusmenu.Event",
                   {(*it)[1].str(), "clicked", "<int32 0>", "0"})
          .has_value();
    }
  }
  return false;
}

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
  ASSERT_TRUE(click(*owner, "norvu Gallery"));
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
