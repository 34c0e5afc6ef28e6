// Both elevated routes end to end: the request written, the real helper started by stand-ins of
// the scheduled task and the elevation prompt, its answer read, and the supervisor's stop that
// follows the route of the engine that runs now.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elevated/exchange.h"
#include "elevated/routes.h"
#include "engine/supervisor.h"
#include "platform/environment.h"
#include "support/elevated_rig.h"
#include "support/elevation_fakes.h"
#include "unit/engine_fakes.h"

namespace el = norvu_lib::elevated;
namespace sc = norvu_lib::sidecar;
namespace fs = std::filesystem;
using namespace norvu_test;
using Kind = sc::RouteAnswer::Kind;

namespace {

// The task name the checks expect in the scheduler calls, the started log line and the error
// texts. It carries the same word as the USERNAME set in Routes below.
const std::string kTask = "\\norvu\\Engine-tester";
// A fixed 64-character launch secret, passed straight to via_task and via_prompt in the tests that
// call the routes themselves. The supervisor tests compare against sup.launch_secret() instead.
const std::string kSecret(64, '5');

// Holds the user variables and the routes config together, so a table row can edit either one
// before ElevatedRoutes is built from them. Each row's setup therefore has to run before that
// constructor.
struct Routes {
  norvu_lib::platform::VariableMap users{{{"USERNAME", "tester"}}};
  el::RoutesConfig config;
  // A null tasks or prompt pointer leaves that route without its tool; with nullptr tasks,
  // via_task answers NotAvailable. own_pid reports the rig's launcher process, not the test
  // process, and status answers are matched against that pid.
  Routes(FakeTaskScheduler* tasks, FakePrompt* prompt, pid_t launcher) {
    config.tasks = tasks;
    config.prompt = prompt;
    config.own_pid = [launcher] { return static_cast<uint32_t>(launcher); };
  }
};

// The supervisor keeps the routes by pointer, so routes must outlive it; each test declares routes
// before the Supervisor, so it is destroyed after it. resources hands back the rig's folder on
// every call, and engine_needle is the path of its core.bin.
sc::SupervisorConfig supervised(const ElevatedRig& rig, el::ElevatedRoutes& routes) {
  sc::SupervisorConfig c;
  c.port = kEnginePort;
  c.routes = &routes;
  c.resources = [r = rig.resources()]() -> norvu_lib::Result<fs::path> { return r; };
  c.engine_needle = (rig.resources() / "core.bin").string();
  c.needs_elevation = [] { return false; };
  // The engines here leave on request; they are given far more than the program's 3 s to do so,
  // so a slow exit of a loaded machine never reads as an engine that stayed.
  c.timings.elevated_wait = std::chrono::seconds(60);
  c.timings.stop_grace = std::chrono::seconds(60);
  return c;
}

// Writes the status file straight into the exchange folder, in the same JSON form as a helper's
// answer. This lets a test plant an answer before the route runs or while it waits.
void write_status(const ElevatedRig& rig, const el::EngineStatus& status) {
  rig.write_raw(rig.exchange() / el::kStatusFile, *el::status_json(status));
}

}  // namespace

TEST(ElevatedRoutes, TheTaskRouteTakesOnlyItsOwnAnswerAndTheStopFollowsTheRoute) {
  PortLock port;
  ElevatedRig rig;
  // The launcher's pid is the one every status answer in this test is matched against.
  const pid_t launcher = rig.start_launcher(rig.program());
  FakeTaskScheduler tasks(rig);
  // An answer for another launcher is there when the helper starts; it is never taken.
  tasks.before_start = [&] {
    // Adding one makes the pid differ from own_pid. For example, launcher 4100 gives 4101, so the
    // route has to keep waiting for the helper's own answer.
    write_status(rig, {"failed", "another launcher's", uint32_t(launcher) + 1});
  };
  Routes r(&tasks, nullptr, launcher);
  el::ElevatedRoutes routes(*rig.home().services().paths, r.users, r.config);
  sc::Supervisor sup(rig.home().services(), supervised(rig, routes));
  // A refusal left from an earlier run for this very launcher is removed before the task runs.
  write_status(rig, {"rejected", "stale request", uint32_t(launcher)});

  LogCapture log;
  // The route chosen is the task route, since the scheduler reports the task as registered.
  auto started = sup.start_engine(rig.workspace().string(), false);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(sup.route(), sc::Route::Task);
  EXPECT_TRUE(sup.is_elevated_engine());
  EXPECT_TRUE(log.find("[SIDECAR] elevated engine started via task " + kTask));
  // Exactly two scheduler calls are made, in this order: a query that finds the task, then the
  // run.
  EXPECT_EQ(tasks.calls(), (std::vector<std::vector<std::string>>{{"/query", "/tn", kTask},
                                                                  {"/run", "/tn", kTask}}));
  // After a successful start the request file is gone; it carried the launch secret.
  EXPECT_FALSE(fs::exists(rig.exchange() / "request.json"));
  auto report = rig.reports().wait_start(1, 30s);
  ASSERT_TRUE(report);
  // The engine reports the environment it received, and its secret must equal the supervisor's.
  // This shows the secret travelled through the request file and the helper.
  EXPECT_EQ((*report)["env"].value("NORVU_LAUNCH_SECRET", ""), sup.launch_secret());
  ASSERT_TRUE(rig.reports().wait_event("listening", 30s));

  // The stop follows the task route, so it logs the elevated text. The helper must also have
  // exited within 10 s; has_value means it ended before the wait ran out.
  sup.stop_engine();
  EXPECT_TRUE(log.find("Elevated sidecar exited gracefully"));
  ASSERT_NE(tasks.helper(), nullptr);
  auto helper_end = tasks.helper()->wait(std::chrono::seconds(10));
  ASSERT_TRUE(helper_end.ok() && helper_end->has_value()) << "the helper ends with its engine";

  // Later the task is gone: the next engine is a plain child, and it is stopped as one.
  tasks.registered = false;
  ASSERT_TRUE(sup.start_engine(rig.workspace().string(), true).ok());
  EXPECT_EQ(sup.route(), sc::Route::Plain);
  EXPECT_FALSE(sup.is_elevated_engine());
  // The second start report belongs to the plain child. Its pid selects that engine's listening
  // event rather than the first engine's.
  auto plain = rig.reports().wait_start(2, 30s);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(
      rig.reports().wait_event("listening", 30s, static_cast<pid_t>((*plain)["pid"].get<long>())));
  sup.stop_engine();
  EXPECT_TRUE(log.find("Sidecar exited gracefully in"));
  // The plain stop logs only its own text, so the single elevated line is still the one from the
  // first stop.
  EXPECT_EQ(log.count("Elevated sidecar exited gracefully"), 1u);
}

TEST(ElevatedRoutes, TheTaskRouteSaysWhyItGaveUpAndLeavesNoRequestBehind) {
  ElevatedRig rig;
  const pid_t launcher = rig.start_launcher(rig.program());
  // The task route uses this one fixed request name, while the prompt route adds the launcher pid
  // to its name.
  const fs::path request = rig.exchange() / "request.json";
  // tool_runs counts scheduler invocations per row. It is 0 when there is no user name, 1 when the
  // query finds no task, and 2 when the query is followed by a run.
  const struct {
    const char* name;
    std::function<void(FakeTaskScheduler&, Routes&)> setup;
    Kind kind;
    std::string error;
    std::size_t tool_runs;
  } rows[] = {
      {"no user name", [](auto&, Routes& r) { r.users.set("USERNAME", ""); }, Kind::NotAvailable,
       "", 0},
      {"the task is not registered", [](FakeTaskScheduler& t, auto&) { t.registered = false; },
       Kind::NotAvailable, "", 1},
      {"the task does not run", [](FakeTaskScheduler& t, auto&) { t.run_fails = true; },
       Kind::Failed, "schtasks /run " + kTask + " failed", 2},
      {"nobody answers",
       [](FakeTaskScheduler& t, Routes& r) {
         t.run_starts_nothing = true;
         // Without this limit the route would wait its full default time for an answer that never
         // comes; with it, the Failed answer arrives after about a second.
         r.config.answer_limit = std::chrono::seconds(1);
       },
       Kind::Failed, "engine task did not answer", 2},
      {"the helper finds the request stale",
       [&](FakeTaskScheduler& t, auto&) {
         t.before_start = [&] {
           // Backdating the request by 61 s just before the helper starts makes the helper refuse
           // it. Its refusal text comes back inside the Failed answer's error.
           fs::last_write_time(request, fs::file_time_type::clock::now() - 61s);
         };
       },
       Kind::Failed, "engine task rejected: stale request", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh scheduler, routes object and log capture for each row keep the call and log counts
    // per row. The rig is shared, though, so every row must itself leave no request file behind.
    FakeTaskScheduler tasks(rig);
    Routes r(&tasks, nullptr, launcher);
    row.setup(tasks, r);
    el::ElevatedRoutes routes(*rig.home().services().paths, r.users, r.config);
    LogCapture log;
    auto answer = routes.via_task(rig.workspace().string(), false, kSecret);
    EXPECT_EQ(answer.kind, row.kind);
    EXPECT_EQ(answer.error, row.error);
    EXPECT_EQ(tasks.calls().size(), row.tool_runs);
    // The not-registered log line appears only in the row whose single tool run is the query.
    EXPECT_EQ(log.count("[SIDECAR] engine task " + kTask + " not registered"),
              row.tool_runs == 1 ? 1u : 0u);
    // Waiting for any helper that was started lets it finish with the request before its absence
    // is checked.
    if (tasks.helper()) (void)tasks.helper()->wait(std::chrono::seconds(10));
    EXPECT_FALSE(fs::exists(request)) << "the request holds the launch secret";
  }
  // No row gets as far as starting an engine.
  EXPECT_TRUE(rig.reports().starts().empty());
}

TEST(ElevatedRoutes, ThePromptRouteAnswersDeclinedOrFailedAndDeletesItsRequest) {
  ElevatedRig rig;
  const pid_t launcher = rig.start_launcher(rig.program());
  // The prompt route's request name carries the launcher pid; for example, pid 4100 gives
  // request-4100.json.
  const fs::path request = rig.exchange() / ("request-" + std::to_string(launcher) + ".json");
  const struct {
    uint32_t code;
    Kind kind;
    std::string error;
  } rows[] = {
      {1223, Kind::Declined, ""},
      {5, Kind::Failed, "ShellExecuteExW failed: 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    FakePrompt prompt(rig);
    prompt.refuse = row.code;
    Routes r(nullptr, &prompt, launcher);
    el::ElevatedRoutes routes(*rig.home().services().paths, r.users, r.config);
    // Without a scheduler the task route answers NotAvailable; the same routes object then takes
    // the prompt route.
    EXPECT_EQ(routes.via_task(rig.workspace().string(), false, kSecret).kind, Kind::NotAvailable);
    auto answer = routes.via_prompt(rig.workspace().string(), false, kSecret);
    EXPECT_EQ(answer.kind, row.kind);
    EXPECT_EQ(answer.error, row.error);
    EXPECT_EQ(answer.helper, nullptr);
    ASSERT_EQ(prompt.calls.size(), 1u);
    // The prompt receives a single argument string: the helper flag and the quoted request path.
    // The quotes keep a path containing spaces as one argument.
    EXPECT_EQ(prompt.calls[0].second, "--elevated-sidecar \"" + request.string() + "\"");
    EXPECT_FALSE(fs::exists(request));
  }
}

TEST(ElevatedRoutes, AnEngineStartedThroughThePromptIsLeftToItsHelperAtTheStop) {
  PortLock port;
  ElevatedRig rig;
  const pid_t launcher = rig.start_launcher(rig.program());
  FakePrompt prompt(rig);
  Routes r(nullptr, &prompt, launcher);
  el::ElevatedRoutes routes(*rig.home().services().paths, r.users, r.config);
  sc::Supervisor sup(rig.home().services(), supervised(rig, routes));
  LogCapture log;
  auto started = sup.start_engine(rig.workspace().string(), false);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(sup.route(), sc::Route::Prompt);
  EXPECT_TRUE(log.find("[SIDECAR] elevated helper started (UAC)"));
  // The engine runs under the helper, so the supervisor has no engine pid of its own to stop.
  EXPECT_FALSE(sup.engine_pid()) << "the launcher holds no engine of its own";
  ASSERT_TRUE(rig.reports().wait_event("listening", 30s));
  // The helper writes the started status, stamped with the launcher's pid.
  EXPECT_EQ(rig.status(), (el::EngineStatus{"started", "", uint32_t(launcher)}));

  sup.stop_engine();
  EXPECT_TRUE(log.find("Elevated sidecar exited gracefully"));
  EXPECT_FALSE(sup.is_elevated_engine());
  // The port can be bound again, which means the engine really let go of it after the stop.
  EXPECT_TRUE(port_bindable());
}
