// The raw exchanges with the engine against a scripted peer over real loopback sockets: the probe,
// the running-count query and the graceful shutdown request, with the real time-outs they wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/posix/os_services.h"
#include "support/scripted_server.h"
#include "unit/engine_fakes.h"

namespace sc = norvu_lib::sidecar;
using norvu_test::ScriptedServer;
using norvu_test::Step;
using Ms = std::chrono::milliseconds;

namespace {

// One real loopback network service, shared by every test here; probe_engine_http is handed it
// directly rather than reaching it through a Supervisor.
norvu_lib::platform::posix::LoopbackNet g_net;

// Elapsed wall time since t, truncated to whole milliseconds, used to bound the real time-outs
// below.
Ms since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t);
}

// A port that a scripted server listened on and then stopped, so nothing listens there when the
// returned value is used.
uint16_t closed_port() {
  ScriptedServer s;
  uint16_t p = s.port();
  s.stop();
  return p;
}

// A config with only the port set; every other field keeps its default, so the tests below run
// against the default time-outs.
sc::SupervisorConfig on_port(uint16_t port) {
  sc::SupervisorConfig c;
  c.port = port;
  return c;
}

}  // namespace

// Only the first read is judged, and it must begin with an HTTP/1.x status of exactly 200. The
// split case fails even though its bytes would join into a 200 after 300 ms, and "HTTP/1.1 20"
// fails for being one byte short.
TEST(SidecarProbe, OnlyA200StatusInTheFirstReadCounts) {
  const std::string info = "/api/v2/system/info";
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool ok;
  } cases[] = {
      {"http/1.1 200", ScriptedServer::ok(), true},
      {"http/1.0 200", {Step::write("HTTP/1.0 200 OK\r\n\r\nx")}, true},
      // The status line alone, cut right after the code, is enough.
      {"first read of exactly the status", {Step::write("HTTP/1.1 200")}, true},
      {"first read one byte short", {Step::write("HTTP/1.1 20")}, false},
      // Another success status is not the readiness answer.
      {"204", {Step::write("HTTP/1.1 204 No Content\r\n\r\n")}, false},
      {"201", {Step::write("HTTP/1.1 201 Created\r\n\r\n")}, false},
      {"503", {Step::write("HTTP/1.1 503 Service Unavailable\r\n\r\n")}, false},
      {"302", {Step::write("HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n")}, false},
      {"status line split across writes",
       {Step::write("HTTP/1.1 2"), Step::pause(300), Step::write("00 OK\r\n\r\n")},
       false},
      {"closed without answer", {}, false},
      {"garbage", {Step::write("SSH-2.0-OpenSSH_9.2\r\n")}, false},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    server.script(info, c.steps);
    EXPECT_EQ(sc::probe_engine_http(g_net, server.port(), info), c.ok) << c.name;
    auto paths = server.paths();
    // Exactly one request per probe: a failed answer is not retried.
    ASSERT_EQ(paths.size(), 1u) << c.name;
    EXPECT_EQ(paths[0], info) << c.name;
  }
  EXPECT_FALSE(sc::probe_engine_http(g_net, closed_port(), info)) << "nothing listening";
}

// The peer accepts but never writes; the window from 2.9 s to 4.5 s pins the probe's read time-out
// near 3 s.
TEST(SidecarProbe, APeerThatAcceptsAndHangsFailsAfterTheReadTimeOut) {
  ScriptedServer server;
  server.script("", {Step::hang()});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sc::probe_engine_http(g_net, server.port(), "/"));
  auto took = since(t0);
  EXPECT_GE(took, Ms(2900));
  EXPECT_LT(took, Ms(4500));
}

// Each answer falls into one of three kinds: a count, Unreachable when no connection is made, and
// Unreadable for any answer that connects but gives no whole non-negative number, chunked bodies
// and answers that stop coming included.
TEST(SidecarJobs, RunningCountTellsCountsFromUnreachableAndUnreadable) {
  using K = sc::JobsCount::Kind;
  const std::string path = "/api/v2/system/jobs/running-count";
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  std::vector<Step> trickle{Step::write(head)};
  // The trickle sends a space every 600 ms for eight rounds, 4.8 s in all before the digit, so its
  // case passes only if an overall deadline under 3.6 s cuts the reading off.
  for (int i = 0; i < 8; ++i) {
    trickle.push_back(Step::write(" "));
    trickle.push_back(Step::pause(600));
  }
  trickle.push_back(Step::write("3"));
  const struct {
    const char* name;
    std::vector<Step> steps;
    K kind;
    uint32_t count;
    Ms at_most;
  } cases[] = {
      {"3", {Step::write(head + "3")}, K::Count, 3, Ms(1000)},
      {"framed 7", {Step::write(head + " 7 \r\n")}, K::Count, 7, Ms(1000)},
      {"zero", {Step::write(head + "0")}, K::Count, 0, Ms(1000)},
      {"negative", {Step::write(head + "-1")}, K::Unreadable, 0, Ms(1000)},
      {"letters", {Step::write(head + "abc")}, K::Unreadable, 0, Ms(1000)},
      {"empty body", {Step::write(head)}, K::Unreadable, 0, Ms(1000)},
      {"chunked",
       {Step::write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n3\r\n0\r\n\r\n")},
       K::Unreadable,
       0,
       Ms(1000)},
      {"head and body in pieces",
       {Step::write("HTTP/1.1 200 OK\r\n"), Step::pause(200), Step::write("\r\n"), Step::pause(200),
        Step::write("12")},
       K::Count,
       12,
       Ms(1500)},
      // Each byte comes well inside the per-read time-out; only the overall deadline ends it.
      {"trickle", trickle, K::Unreadable, 0, Ms(3600)},
      {"accepts and hangs", {Step::hang()}, K::Unreadable, 0, Ms(3600)},
      // Kept alive: the count is complete, only the read time-out ends the reading.
      {"complete body, connection held open",
       {Step::write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n6"), Step::hang()},
       K::Count,
       6,
       Ms(3600)},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    server.script(path, c.steps);
    // A fresh Supervisor for each case, with real OS services, pointed at this case's server.
    sc::Supervisor sup(norvu_test::real_os(), on_port(server.port()));
    auto t0 = std::chrono::steady_clock::now();
    auto got = sup.running_jobs_count();
    EXPECT_LT(since(t0), c.at_most) << c.name;
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.count, c.count) << c.name;
    server.stop();
    auto paths = server.paths();
    // The request must reach the count path even when the answer is unusable.
    EXPECT_TRUE(std::find(paths.begin(), paths.end(), path) != paths.end()) << c.name;
  }
  sc::Supervisor nobody(norvu_test::real_os(), on_port(closed_port()));
  auto t0 = std::chrono::steady_clock::now();
  // A connection that nobody accepts gives Unreachable, and the answer must come within 700 ms
  // rather than after a time-out.
  EXPECT_EQ(nobody.running_jobs_count().kind, K::Unreachable);
  EXPECT_LT(since(t0), Ms(700));
}

TEST(SidecarShutdownRequest, NothingListeningGivesOnlyTheUnreachableWarning) {
  norvu_test::LogCapture log;
  sc::Supervisor sup(norvu_test::real_os(), on_port(closed_port()));
  sup.request_engine_shutdown();
  auto lines = log.lines();
  // Only the one warning is logged: no request line appears when the connection fails.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "norvu_lib::sidecar Sidecar not reachable — skipping graceful shutdown");
}

TEST(SidecarShutdownRequest, AnEngineThatNeverAnswersHoldsTheCallerAboutOneSecond) {
  norvu_test::LogCapture log;
  ScriptedServer server;
  server.script("", {Step::hang()});
  sc::Supervisor sup(norvu_test::real_os(), on_port(server.port()));
  auto t0 = std::chrono::steady_clock::now();
  sup.request_engine_shutdown();
  auto took = since(t0);
  // The window from 0.9 s to 2 s pins the shutdown wait near one second, well under the probe's 3
  // s read time-out.
  EXPECT_GE(took, Ms(900));
  EXPECT_LT(took, Ms(2000));
  EXPECT_EQ(log.count("Requesting graceful shutdown via /api/v2/system/shutdown"), 1u);
  EXPECT_EQ(log.count("Shutdown request sent, waiting for process exit"), 1u);
  server.stop();
  auto paths = server.paths();
  // The shutdown path is requested once, with no retry after the silent peer.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v2/system/shutdown"), 1);
}
