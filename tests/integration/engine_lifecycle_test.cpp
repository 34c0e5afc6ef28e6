// Real engine processes (the stand-in engine on an ephemeral port): the plain-child start, the
// stop with and without a graceful exit, the clean-up of an engine left over on the port, and an
// engine killed again and again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "integration/engine_fixture.h"
#include "platform/os.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "unit/engine_fakes.h"

namespace sc = norvu_lib::sidecar;
using namespace norvu_test;

namespace {

pid_t grandchild_of(const EngineReports& reports, std::size_t start) {
  auto report = reports.wait_start(start, 20s);
  if (!report || !(*report)["grandchild_pid"].is_number()) return -1;
  return static_cast<pid_t>((*report)["grandchild_pid"].get<long long>());
}

bool answering(uint16_t port) {
  return poll_until(
      [&] {
        return sc::probe_engine_http(*norvu_test::real_os().net, port, "/api/v2/system/info");
      },
      30s, 50ms);
}

}  // namespace

TEST(SidecarLifecycle, AnEngineThatLeavesOnRequestIsNotKilled) {
  EngineFixture fx;
  fx.set_control(EngineControl().shutdown_exit(1200, 0));
  // The engine is given far more than its 1.2 s, so a slow exit of a loaded machine's Java never
  // turns into a kill; the grace itself is tested on a fake clock below.
  auto config = fx.config();
  config.timings.stop_grace = std::chrono::seconds(60);
  sc::Supervisor sup(fx.services(), config);
  auto started = sup.start_engine(fx.ws.string(), false);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, fx.port);
  EXPECT_EQ(sup.route(), sc::Route::Plain);
  ASSERT_TRUE(answering(fx.port));
  auto pid = sup.engine_pid();
  ASSERT_TRUE(pid);

  LogCapture log;
  const auto asked = std::chrono::steady_clock::now();
  sup.stop_engine();
  const auto stopped = std::chrono::steady_clock::now() - asked;
  auto line = log.find("Sidecar exited gracefully in");
  ASSERT_TRUE(line) << "no exit line";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(in (\d+)ms \(status: exit status: 0\))")))
      << *line;
  int ms = std::stoi(m[1]);
  EXPECT_GE(ms, 1000) << "the engine's own 1.2 s before it left";
  EXPECT_LE(std::chrono::milliseconds(ms), stopped) << "no longer than the stop took";
  EXPECT_EQ(log.count("force killing"), 0u);
  EXPECT_TRUE(sup.state() == sc::EngineState::Stopped);
  EXPECT_FALSE(sup.engine_pid());
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid))) << "reaped, no zombie";
}

TEST(SidecarLifecycle, AnEngineThatIgnoresTheRequestLosesItsWholeTreeAfterThreeSeconds) {
  EngineFixture fx;
  fx.set_control(EngineControl().ignore_shutdown().grandchild());
  // The program's own grace time, counted on a fake clock: the kill must come at exactly 3 s.
  FakeClock clock;
  auto config = fx.config();
  config.timings = sc::Timings{};
  auto os = fx.services();
  os.clock = &clock;
  sc::Supervisor sup(os, config);
  ASSERT_TRUE(sup.start_engine(fx.ws.string(), false).ok());
  ASSERT_TRUE(answering(fx.port));
  pid_t grandchild = grandchild_of(fx.reports, 1);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(process_alive(grandchild));
  auto pid = *sup.engine_pid();

  LogCapture log;
  const long long t0 = clock.elapsed_ms.load();
  sup.stop_engine();
  EXPECT_EQ(clock.elapsed_ms.load() - t0, 3000) << "the engine's grace time";
  EXPECT_EQ(log.count("Sidecar did not exit in 3s — force killing"), 1u);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "reaped, no zombie";
  EXPECT_TRUE(poll_until([&] { return !process_alive(grandchild); }, 5s));
  EXPECT_TRUE(poll_until([&] { return fx.services().net->port_is_free(fx.port); }, 5s));
}

TEST(SidecarLifecycle, ALeftOverEngineOnThePortIsRemovedWithItsGrandchild) {
  // Row 1: found by the left-over scan; row 2: a listener the scan does not know, found by port.
  const struct {
    const char* name;
    bool scan_knows_it;
    const char* kill_line;
  } rows[] = {
      {"left-over engine", true, "Killing orphan java sidecar PID={}"},
      {"unknown listener", false, "Killing zombie process PID={} on port {}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineFixture fx;
    fx.set_control(EngineControl().ignore_shutdown().grandchild());
    pid_t old_pid = 0;
    {
      // The program that started it went away without stopping it.
      sc::Supervisor previous(fx.services(), fx.config());
      ASSERT_TRUE(previous.start_engine(fx.ws.string(), false).ok());
      old_pid = static_cast<pid_t>(*previous.engine_pid());
    }
    ASSERT_TRUE(answering(fx.port));
    pid_t grandchild = grandchild_of(fx.reports, 1);
    ASSERT_GT(grandchild, 0);

    auto config = fx.config();
    if (!row.scan_knows_it) config.engine_names = {"not-an-engine"};
    sc::Supervisor sup(fx.services(), config);
    LogCapture log;
    auto started = sup.start_engine(fx.ws.string(), false);
    ASSERT_TRUE(started.ok()) << started.error();

    EXPECT_TRUE(log.find(fmt::format("Port {} occupied — cleaning up orphan sidecar", fx.port)));
    EXPECT_TRUE(log.find(fmt::format(fmt::runtime(row.kill_line), old_pid, fx.port)));
    auto freed = log.find(fmt::format("Port {} freed in ", fx.port));
    ASSERT_TRUE(freed);
    EXPECT_TRUE(std::regex_search(*freed, std::regex(R"(freed in \d+ms$)"))) << *freed;
    // The graceful request reached the old engine before anything was killed.
    auto asked = fx.reports.requests_for("/api/v2/system/shutdown");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0]["pid"], old_pid);
    EXPECT_TRUE(poll_until([&] { return !process_alive(old_pid); }, 5s));
    EXPECT_TRUE(poll_until([&] { return !process_alive(grandchild); }, 5s));

    // The new engine came up on the freed port.
    ASSERT_TRUE(answering(fx.port));
    EXPECT_NE(static_cast<pid_t>(*sup.engine_pid()), old_pid);
    fx.set_control(EngineControl().shutdown_exit(0, 0));
    sup.stop_engine();
  }
}

TEST(SidecarLifecycle, AFreePortStartsWithoutAnyCleanUp) {
  EngineFixture fx;
  // A graceful end however slowly a loaded machine's Java exits.
  auto config = fx.config();
  config.timings.stop_grace = std::chrono::seconds(60);
  sc::Supervisor sup(fx.services(), config);
  LogCapture log;
  ASSERT_TRUE(sup.start_engine(fx.ws.string(), false).ok());
  EXPECT_EQ(log.count("occupied"), 0u);
  EXPECT_EQ(log.count("Sidecar not reachable"), 0u) << "no shutdown request on a free port";
  ASSERT_TRUE(answering(fx.port));
  EXPECT_TRUE(poll_until(
      [&] { return log.find(fmt::format("Sidecar ready on port {}", fx.port)).has_value(); }, 10s))
      << "the readiness logger never saw the port";
  fx.set_control(EngineControl().shutdown_exit(0, 0));
  sup.stop_engine();
  EXPECT_TRUE(log.find("Sidecar exited gracefully in"));
}

TEST(SidecarLifecycle, StopWithNoEngineEverStartedOnlyWarns) {
  EngineFixture fx;
  sc::Supervisor sup(fx.services(), fx.config());
  LogCapture log;
  sup.stop_engine();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "norvu_lib::sidecar Sidecar not reachable — skipping graceful shutdown"});
  EXPECT_TRUE(sup.state() == sc::EngineState::Stopped);
}

TEST(SidecarLifecycle, AnotherUsersEngineOnThePortIsLeftAloneAndNamed) {
  // A left-over engine of the user nobody (tests run as root): called java, with this fixture's
  // core.bin on its command line, listening on the port.
  EngineFixture fx;
  ScratchDir bin("norvu-foreign-java");
  fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_symlink("/usr/bin/python3", bin.path() / "java");
  const std::string script = "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," +
                             std::to_string(fx.port) + "))\ns.listen(4)\ntime.sleep(120)";
  Child foreign({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 (bin.path() / "java").string(), "-c", script, (fx.res / "core.bin").string()},
                {"PATH=/usr/bin:/bin"}, "/", "/dev/null", bin.path() / "err");
  auto& net = *fx.services().net;
  ASSERT_TRUE(poll_until([&] { return !net.port_is_free(fx.port); }, 10s));
  const auto pid = static_cast<uint32_t>(foreign.pid());

  sc::Supervisor sup(fx.services(), fx.config());
  LogCapture log;
  (void)sup.start_engine(fx.ws.string(), false);
  EXPECT_TRUE(log.find(fmt::format("Leaving java PID={} alone: it runs as user nobody", pid)));
  EXPECT_TRUE(log.find(fmt::format(
      "Leaving process PID={} on port {} alone: it runs as user nobody", pid, fx.port)));
  EXPECT_FALSE(log.find(fmt::format("Killing orphan java sidecar PID={}", pid)));
  EXPECT_FALSE(log.find(fmt::format("Killing zombie process PID={} ", pid)));
  EXPECT_TRUE(foreign.running()) << "another user's process is never ended";
  auto held = sup.verify_port_holders();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(),
            fmt::format("Port {} is held by another program (pid {}, user nobody)", fx.port, pid));
  sup.stop_engine();
}

namespace {

// What the test process holds in thread stacks: the 8 MiB read-write mappings right above their
// 4 KiB guard page (how threads get their default stacks), the live threads, and the virtual size.
struct StackCount {
  int stacks = 0;
  int threads = 0;
  long long virtual_kib = 0;
};

StackCount count_stacks() {
  StackCount c;
  std::ifstream maps("/proc/self/maps");
  unsigned long long prev_end = 0, prev_size = 0;
  std::string prev_perms;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    const auto dash = range.find('-');
    const unsigned long long start = std::stoull(range.substr(0, dash), nullptr, 16);
    const unsigned long long end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (perms == "rw-p" && inode == "0" && path.empty() && end - start == (8ull << 20) &&
        prev_end == start && prev_perms == "---p" && prev_size == 4096) {
      ++c.stacks;
    }
    prev_end = end;
    prev_size = end - start;
    prev_perms = perms;
  }
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++c.threads;
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  c.virtual_kib = pages * (::sysconf(_SC_PAGESIZE) / 1024);
  return c;
}

}  // namespace

TEST(SidecarLifecycle, AnEngineKilledTwentyTimesLeavesNoThreadStackBehind) {
  EngineFixture fx;
  auto config = fx.config();
  config.timings.probe_period = 100ms;
  config.timings.restart_after_failures = 3;
  config.timings.ready_poll = 50ms;
  config.timings.logger_poll = 20ms;
  FakeApp app;
  app.state.workspace_path.set(fx.ws.string());
  LogCapture log;
  sc::Supervisor sup(fx.services(), config);  // after what its threads use, so it goes first

  const std::string ready = fmt::format("Sidecar ready on port {}", fx.port);
  auto settled = [&](std::size_t starts) {
    // The engine of this start answers, the start has ended, and its readiness logger has spoken.
    return poll_until(
        [&] {
          return sup.engine_pid() && sup.state() == sc::EngineState::Watched &&
                 sup.wait_start_idle(0ms) && log.count(ready) >= starts &&
                 log.count("Engine answered after") >= starts;
        },
        60s, 20ms);
  };
  sup.spawn_engine_start(app.app, fx.ws.string());
  ASSERT_TRUE(settled(1)) << "the first start never settled";

  std::vector<StackCount> seen;
  for (std::size_t kill = 1; kill <= 20; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const auto pid = *sup.engine_pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(poll_until([&] { return sup.engine_pid() != pid; }, 60s)) << "no restart";
    ASSERT_TRUE(settled(kill + 1)) << "the restart never settled";
    seen.push_back(count_stacks());
    const auto& now = seen.back();
    // Every thread but the main one runs on such a stack; beyond them only the allocator's few
    // cached stacks (at most 40 MiB of them) and a logger that ended since the last start.
    EXPECT_LE(now.stacks, now.threads - 1 + 5 + 1)
        << now.stacks << " stacks for " << now.threads << " threads";
  }
  // An engine that keeps dying costs no memory per restart: the virtual size grows by a stack's
  // worth at a few restarts at most (the allocator's arenas), not at each of them.
  int grew = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    grew += seen[i].virtual_kib - seen[i - 1].virtual_kib >= 8 * 1024;
  }
  EXPECT_LE(grew, 3) << "restarts after which the virtual size grew by 8 MiB or more";
  fx.set_control(EngineControl().shutdown_exit(0, 0));
  sup.stop_engine();
}
