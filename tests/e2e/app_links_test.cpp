// norvu:// links from the desktop into the running program: the program registers its scheme in a
// private home, the real xdg-open starts it with an app link, and the running copy opens the app's
// window (the engine's app page, titled by the engine) with the identity its
// launchers name; other links wait in the queue for the main window's page.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_harness.h"
#include "support/engine_control.h"
#include "support/files.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

// The main page takes the queue whenever it hears that links wait.
constexpr const char* kTakeScript = R"(
  listen('deep-link', function () {
    invoke('take_deep_links', {}).then(function (links) { report('taken', links); });
  });
  report('listening', true);
)";

// A tool of the desktop run with the program's environment; its standard output.
std::optional<std::string> run_tool(const NorvuProcess& norvu, const std::vector<std::string>& argv,
                                    const std::string& name) {
  const fs::path out = norvu.root() / (name + ".out");
  Child child(argv, norvu.environment({}), norvu.home(), out, norvu.root() / (name + ".err"));
  if (child.wait_exit(30s) != 0) return std::nullopt;
  return read_file(out);
}

TEST(AppLinks, XdgOpenOpensTheAppWindowAndOtherLinksWaitForThePage) {
  NorvuProcess norvu({.control = EngineControl().heartbeat_ms(0).script(kTakeScript)});
  ASSERT_TRUE(norvu.engine().wait_result("listening", 90s)) << "the main page never listened";

  // The scheme is the program's in this home.
  std::optional<std::string> handler;
  ASSERT_TRUE(poll_until(
      [&] {
        handler = run_tool(
            norvu, {"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/norvu"}, "mime");
        return handler && handler->find("norvu-url-handler.desktop") != std::string::npos;
      },
      30s, 200ms))
      << (handler ? *handler : "xdg-mime failed");

  // The real xdg-open starts the program with the link; that start hands it over and ends.
  ASSERT_TRUE(run_tool(norvu, {"/usr/bin/xdg-open", "norvu://app/notes"}, "open").has_value())
      << read_file(norvu.root() / "open.err");

  ASSERT_TRUE(norvu.wait_window("app-notes", "created", 30s));
  // The engine is up already, so the Loading page gives way to the app page at once.
  auto app_page = norvu.wait_window("app-notes", "load-finished", 60s, [](const Json& f) {
    return f.value("url", "").rfind("http://127.0.0.1:8555/api/v2/norvuapp/run/notes?lang=", 0) ==
           0;
  });
  EXPECT_TRUE(app_page.has_value()) << "the app page never loaded";
  auto seen = norvu.engine().wait_result("app-page", 30s);
  ASSERT_TRUE(seen.has_value()) << "the app page did not report";
  EXPECT_EQ((*seen)["value"]["bridge"], false) << "app pages get no bridge";
  EXPECT_TRUE(norvu.wait_window("app-notes", "title", 30s, [](const Json& f) {
    return f.value("title", "") == "App notes";
  })) << "the engine's title never reached the window";

  // The window carries the identity its launchers name.
  std::optional<std::string> ids;
  ASSERT_TRUE(poll_until(
      [&] {
        ids = run_tool(norvu,
                       {"/usr/bin/xdotool", "search", "--class", "^com\\.norvu\\.app\\.notes$"},
                       "search");
        return ids && !ids->empty();
      },
      15s, 200ms));
  std::istringstream first(*ids);
  std::string id;
  first >> id;
  auto wm_class = run_tool(norvu, {"/usr/bin/xprop", "-id", id, "WM_CLASS"}, "xprop");
  ASSERT_TRUE(wm_class.has_value());
  EXPECT_NE(wm_class->find("\"com.norvu.app.notes\""), std::string::npos) << *wm_class;

  // App links go to windows only: nothing waited for the page so far.
  EXPECT_TRUE(norvu.engine().results_named("taken").empty());

  // Another link is queued, the page is told and takes it.
  EXPECT_EQ(norvu.run_again({"norvu://settings"}, 30s), std::optional<int>(0));
  ASSERT_TRUE(norvu.engine().wait_result("taken", 30s));
  ASSERT_TRUE(poll_until([&] { return norvu.engine().results_named("taken").size() >= 2; }, 10s));
  std::vector<std::string> taken;
  for (const auto& r : norvu.engine().results_named("taken")) {
    for (const auto& link : r["value"]) taken.push_back(link.get<std::string>());
  }
  // Once by the URL event and once as an argument, each taken once.
  EXPECT_EQ(taken, (std::vector<std::string>{"norvu://settings", "norvu://settings"}));
}

// Clients of the hand-over socket that connect and never say a word keep the listener busy, never
// the main thread: the watchdog's checks are answered all along, and a real later start gets
// through once they stop.
TEST(AppLinks, SilentHandOverClientsNeverHoldTheMainThread) {
  NorvuProcess norvu({.control = EngineControl().heartbeat_ms(0)});
  ASSERT_TRUE(norvu.wait_log(R"(Workspace: )", 60s));
  // The private folder of the hand-over lies in the program's runtime or temporary folder.
  fs::path socket;
  ASSERT_TRUE(poll_until(
      [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(norvu.root(), ec), end; !ec && it != end;
             it.increment(ec)) {
          if (it->path().filename() == "instance.sock") socket = it->path();
        }
        return !socket.empty();
      },
      30s, 200ms));
  std::vector<int> silent;
  const auto until = Clock::now() + 25s;
  while (Clock::now() < until) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      silent.push_back(fd);
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(silent.size(), 10u);
  EXPECT_EQ(norvu.log_text().find("[WATCHDOG]"), std::string::npos) << norvu.log_text();
  for (int fd : silent) ::close(fd);
  EXPECT_EQ(norvu.run_again({}, 60s), std::optional<int>(0));
  EXPECT_TRUE(norvu.running());
}

// Processes running the program's binary among those the harness marked.
std::vector<pid_t> program_copies(const NorvuProcess& norvu) {
  std::vector<pid_t> out;
  for (pid_t pid : processes_with_env(norvu.marker())) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && fs::equivalent(exe, NORVU_TEST_PROGRAM, ec)) out.push_back(pid);
  }
  return out;
}

// Without a login session's runtime folder, the program's old temporary folder name taken first
// by another user does not switch the single-instance lock off: a later start still hands over.
TEST(AppLinks, WithoutARuntimeFolderASecondStartStillHandsOverToTheFirst) {
  // $TMPDIR/norvu-<uid>, taken by `nobody` before the program ever ran.
  ScratchDir tmp("norvu-tmp");
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path taken = tmp.path() / ("norvu-" + std::to_string(::getuid()));
  fs::create_directories(taken);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);

  NorvuProcess norvu({.env = {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}},
                      .control = EngineControl().heartbeat_ms(0).script(kTakeScript)});
  ASSERT_TRUE(norvu.engine().wait_result("listening", 90s)) << "the main page never listened";
  const auto engine = norvu.engine_pid();
  ASSERT_TRUE(engine.has_value());
  EXPECT_TRUE(fs::exists(norvu.state_home() / "com.norvu.desktop" / "run" / "instance.sock"));

  // A second start, as a norvu:// link starts it, hands the link over and ends.
  EXPECT_EQ(norvu.run_again({"norvu://settings"}, 30s), std::optional<int>(0));
  ASSERT_TRUE(norvu.engine().wait_result("taken", 30s)) << "the link never reached the page";
  // One program, one engine, the same one as before.
  EXPECT_EQ(program_copies(norvu), std::vector<pid_t>{norvu.pid()});
  EXPECT_EQ(norvu.engine_starts(), 1u);
  EXPECT_TRUE(process_alive(*engine));
  EXPECT_TRUE(fs::is_empty(taken)) << "nothing of ours in the other user's folder";
}

}  // namespace
}  // namespace norvu_test
