// The choice of route at an engine start (scheduled task, elevation prompt, plain child) with fake
// elevated routes, and the stop that follows the route of the engine that runs now.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "integration/engine_fixture.h"
#include "platform/os.h"
#include "support/fake_os.h"
#include "support/stand_in_child.h"
#include "unit/engine_fakes.h"

namespace sc = norvu_lib::sidecar;
namespace pf = norvu_lib::platform;
using namespace norvu_test;
using K = sc::RouteAnswer::Kind;

namespace {

// Scripts the answers of the two elevated routes, counts each call and records the download flag
// each was given. For a prompt that answers Started it spawns a real 30 s sleep as the helper and
// hands its handle back in the answer, so the supervisor has a live helper process to wait on.
struct FakeRoutes : sc::ElevationRoutes {
  K task = K::NotAvailable;
  K prompt = K::NotAvailable;
  int task_calls = 0, prompt_calls = 0;
  std::vector<bool> downloads;
  std::vector<pid_t> helpers;
  // Ends every helper it started, so none outlives the test even when the supervisor only waited
  // for it.
  ~FakeRoutes() {
    for (pid_t p : helpers) ::kill(p, SIGKILL);
  }

  // The error text is set whatever the kind, so each warning can be matched by its fixed text.
  sc::RouteAnswer via_task(const std::string&, bool download, const std::string&) override {
    ++task_calls;
    downloads.push_back(download);
    sc::RouteAnswer a;
    a.kind = task;
    a.error = "task-err";
    return a;
  }
  sc::RouteAnswer via_prompt(const std::string&, bool download, const std::string&) override {
    ++prompt_calls;
    downloads.push_back(download);
    sc::RouteAnswer a;
    a.kind = prompt;
    a.error = "prompt-err";
    // Only a Started prompt gets a helper; if the spawn fails, the answer is still Started but
    // carries none.
    if (prompt == K::Started) {
      pf::ProcessSpec helper;
      helper.program = "/bin/sleep";
      helper.args = {"30"};
      auto c = norvu_test::real_os().spawn->spawn(helper);
      if (c.ok()) {
        helpers.push_back(static_cast<pid_t>((*c)->pid()));
        a.helper = std::move(*c);
      }
    }
    return a;
  }
};

// Resources whose java exits at once: enough for a plain child to be started and stopped.
struct QuickResources {
  TemporaryHome dir{"norvu-routes"};
  fs::path res = dir.root() / "resources";
  QuickResources() {
    fs::create_directories(res / "jre-minimal" / "bin");
    std::ofstream(res / "core.bin") << "jar";
    write_child_wrapper(res / "jre-minimal" / "bin" / "java", {"exit", "0"});
  }
  // Each config takes a new free port. needs_elevation returns the download flag, which both
  // routes pass on. The short logger limit and the 300 ms elevated wait keep the stops quick, and
  // 300 ms is also the figure in the log lines waited for below.
  sc::SupervisorConfig config(FakeRoutes& routes, bool download) const {
    sc::SupervisorConfig c;
    c.port = ephemeral_port();
    c.routes = &routes;
    c.resources = [r = res]() -> norvu_lib::Result<fs::path> { return r; };
    c.needs_elevation = [download] { return download; };
    c.timings.logger_limit = std::chrono::milliseconds(200);
    c.timings.elevated_wait = std::chrono::milliseconds(300);
    return c;
  }
};

}  // namespace

// Across the rows, the task route is tried once at every start, and the prompt only when the task
// did not start and the start is not an autostart. Any other outcome falls back to a plain child,
// and a failed task still warns before that fallback.
TEST(SidecarRoutes, TheRouteFollowsTaskThenPromptThenPlainChild) {
  const std::string task_warn = "[SIDECAR] engine task failed (task-err)";
  const std::string declined =
      "[SIDECAR] UAC declined — starting sidecar without administrator rights";
  const std::string prompt_warn =
      "[SIDECAR] elevated start failed (prompt-err) — starting sidecar without administrator "
      "rights";
  const struct {
    const char* name;
    K task, prompt;
    bool autostart;
    sc::Route route;
    int prompt_calls;
    std::vector<std::string> warnings;
  } rows[] = {
      {"neither route exists", K::NotAvailable, K::NotAvailable, false, sc::Route::Plain, 1, {}},
      {"prompt declined", K::NotAvailable, K::Declined, false, sc::Route::Plain, 1, {declined}},
      {"prompt failed", K::NotAvailable, K::Failed, false, sc::Route::Plain, 1, {prompt_warn}},
      {"task failed, prompt started",
       K::Failed,
       K::Started,
       false,
       sc::Route::Prompt,
       1,
       {task_warn}},
      {"task started", K::Started, K::Failed, false, sc::Route::Task, 0, {}},
      {"autostart never prompts", K::NotAvailable, K::Declined, true, sc::Route::Plain, 0, {}},
      {"autostart after a task error",
       K::Failed,
       K::Started,
       true,
       sc::Route::Plain,
       0,
       {task_warn}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QuickResources qr;
    FakeRoutes routes;
    routes.task = row.task;
    routes.prompt = row.prompt;
    // download is true for every row, so every recorded route call must have carried it.
    sc::Supervisor sup(qr.dir.services(), qr.config(routes, true));
    LogCapture log;
    // The spawning message goes to standard error rather than the log, and appears only when a
    // plain child is started.
    testing::internal::CaptureStderr();
    auto started = sup.start_engine("/ws", row.autostart);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, sup.port());
    EXPECT_EQ(sup.route(), row.route);
    EXPECT_EQ(routes.task_calls, 1);
    EXPECT_EQ(routes.prompt_calls, row.prompt_calls);
    for (bool d : routes.downloads) EXPECT_TRUE(d) << "the download request reaches both routes";
    std::vector<std::string> warnings;
    // Keeps the [SIDECAR] lines other than the shell discovery messages, and drops the text up to
    // the first space, which is the log target.
    for (const auto& l : log.lines()) {
      if (l.find("[SIDECAR] ") != std::string::npos && l.find("shell found") == std::string::npos &&
          l.find("NORVU_SHELL_EXECUTABLE") == std::string::npos &&
          l.find("No bash found") == std::string::npos)
        warnings.push_back(l.substr(l.find(' ') + 1));
    }
    EXPECT_EQ(warnings, row.warnings);
    // A plain child has a pid and no elevation, while an elevated route has no pid, counts as
    // elevated and reports its helper as downloading resources.
    bool plain = row.route == sc::Route::Plain;
    EXPECT_EQ(err.find("[SIDECAR] spawning java...") != std::string::npos, plain);
    EXPECT_EQ(sup.engine_pid().has_value(), plain);
    EXPECT_EQ(sup.is_elevated_engine(), !plain);
    EXPECT_TRUE(sup.engine_launched());
    EXPECT_EQ(sup.helper_downloading_resources(), !plain);
  }
}

// A second start replaces an elevated engine with a plain one, and the stop must then follow the
// plain child rather than the earlier route.
TEST(SidecarRoutes, APlainEngineAfterAnElevatedOneIsStoppedAsAPlainChild) {
  QuickResources qr;
  FakeRoutes routes;
  routes.task = K::Started;
  sc::Supervisor sup(qr.dir.services(), qr.config(routes, false));
  ASSERT_TRUE(sup.start_engine("/ws", true).ok());
  EXPECT_TRUE(sup.is_elevated_engine());
  EXPECT_FALSE(sup.helper_downloading_resources()) << "no download was asked";

  // The task route now fails and the start is an autostart, so no prompt is tried and the engine
  // runs as a plain child.
  routes.task = K::NotAvailable;
  ASSERT_TRUE(sup.start_engine("/ws", true).ok());
  EXPECT_EQ(sup.route(), sc::Route::Plain);
  EXPECT_FALSE(sup.is_elevated_engine());
  auto pid = sup.engine_pid();
  ASSERT_TRUE(pid);

  LogCapture log;
  sup.stop_engine();
  EXPECT_TRUE(log.find("Sidecar exited gracefully in")) << "the plain child was examined";
  EXPECT_FALSE(log.find("Elevated sidecar"));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid)));
}

// An engine started through the prompt helper is not killed: the stop waits out the 300 ms
// elevated wait and then leaves the engine to the helper.
TEST(SidecarRoutes, AnEngineUnderThePromptHelperIsOnlyWaitedFor) {
  QuickResources qr;
  FakeRoutes routes;
  routes.prompt = K::Started;
  sc::Supervisor sup(qr.dir.services(), qr.config(routes, false));
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  ASSERT_TRUE(sup.is_elevated_engine());
  LogCapture log;
  sup.stop_engine();
  EXPECT_TRUE(log.find(
      "Elevated sidecar still running after 300ms — helper will end it when this process exits"));
  // The wait takes the helper's handle, so the supervisor no longer counts the engine as elevated.
  EXPECT_FALSE(sup.is_elevated_engine()) << "the helper's handle was taken by the wait";
}

// The first engine's helper is killed before a task start replaces it, so the stop must judge the
// task engine by its port and not by that ended helper.
TEST(SidecarRoutes, ATaskEngineAfterAPromptOneIsWaitedForOnThePortNotOnTheOldHelper) {
  QuickResources qr;
  FakeRoutes routes;
  routes.prompt = K::Started;
  sc::Supervisor sup(qr.dir.services(), qr.config(routes, false));
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  ASSERT_EQ(sup.route(), sc::Route::Prompt);
  ASSERT_EQ(routes.helpers.size(), 1u);
  ::kill(routes.helpers[0], SIGKILL);  // the first engine's helper is gone

  routes.task = K::Started;
  ASSERT_TRUE(sup.start_engine("/ws", false).ok());
  ASSERT_EQ(sup.route(), sc::Route::Task);
  ASSERT_TRUE(sup.is_elevated_engine());

  // The task engine still holds its port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A listener bound on the supervisor's port stands for the task engine, so the port stays held
  // through the whole wait.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sup.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);

  LogCapture log;
  sup.stop_engine();
  ::close(fd);
  EXPECT_FALSE(log.find("Elevated sidecar exited gracefully"))
      << "the ended helper of an earlier engine says nothing about the task engine";
  EXPECT_TRUE(log.find(
      "Elevated sidecar still running after 300ms — helper will end it when this process exits"));
}
