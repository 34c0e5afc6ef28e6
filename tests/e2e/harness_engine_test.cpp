// The stand-in engine itself, started with `java -jar`: the switches that the program's end-to-end
// tests rely on must do exactly what they say, byte for byte and pause for pause.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/engine_control.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

// Sends a plain GET to the engine's port and returns the raw reads. The default 5 s bound applies
// unless a test passes its own timeout.
RawReply get(std::string_view path, Clock::duration timeout = 5s) {
  return raw_exchange(kEnginePort, get_request(path), timeout);
}

// Everything before the first blank line. A reply with no blank line comes back whole, because
// substr with npos takes the rest of the string.
std::string head_of(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n\r\n"));
}
std::string body_of(const std::string& reply) {
  // An empty body when there is no head separator. Otherwise sep + 4 skips the four bytes of
  // "\r\n\r\n".
  auto sep = reply.find("\r\n\r\n");
  return sep == std::string::npos ? std::string() : reply.substr(sep + 4);
}

pid_t parent_of(pid_t pid) {
  // /proc/<pid>/stat reads "pid (comm) state ppid ...". comm may hold spaces or ')', so the last
  // ')' is searched for.
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  int ppid = -1;
  // paren + 2 skips ") " to reach the state character, %*c drops it, and %d reads the parent pid.
  // If the parse fails, ppid stays -1.
  std::sscanf(stat.c_str() + paren + 2, "%*c %d", &ppid);
  return ppid;
}

TEST(StandInEngine, StartReportIsWholeAndTellsWhatTheProcessReceived) {
  StandInOptions options;
  options.args = {"--flag", "two words"};
  options.env = {{"NORVU_WORKSPACE", "/tmp/작업 공간"}, {"NORVU_DESKTOP", "true"}};
  // The 300 ms listen delay widens the window in which the start report exists but the port is not
  // yet open.
  options.control.listen_delay_ms(300);
  StandInEngine engine(options);

  // Read the folder as fast as possible while the engine starts: a reader must never see a
  // start report that does not parse (starts() throws on one).
  std::optional<Json> report;
  // The reports folder is polled every 1 ms for up to 20 s, taking the first start report seen.
  ASSERT_TRUE(poll_until(
      [&] {
        auto starts = engine.reports().starts();
        if (!starts.empty()) report = starts.front();
        return report.has_value();
      },
      20s, 1ms));
  ASSERT_TRUE(engine.wait_listening());

  EXPECT_EQ((*report)["pid"], engine.pid());
  // The reported argv leaves out the java executable; cmdline[0] carries it.
  EXPECT_EQ((*report)["argv"], Json::array({"-jar", engine_jar().string(), "--flag", "two words"}));
  EXPECT_EQ((*report)["cmdline"][0], engine_java().string());
  EXPECT_EQ((*report)["env"]["NORVU_WORKSPACE"], "/tmp/작업 공간");
  EXPECT_EQ((*report)["env"]["NORVU_DESKTOP"], "true");
  EXPECT_EQ((*report)["env"]["NORVU_TEST_ENGINE_REPORTS"], engine.reports().dir().string());
  // The engine runs in the folder that holds its reports folder.
  EXPECT_EQ((*report)["cwd"], engine.reports().dir().parent_path().string());
  EXPECT_EQ((*report)["port"], kEnginePort);
  // No grandchild was asked for, so the field is null.
  EXPECT_TRUE((*report)["grandchild_pid"].is_null());

  // One marker line on each stream, so a test can see where the engine's output went.
  EXPECT_NE(engine.stdout_text().find(fmt::format("STANDIN-STDOUT {}\n", engine.pid())),
            std::string::npos);
  EXPECT_NE(engine.stderr_text().find(fmt::format("STANDIN-STDERR {}\n", engine.pid())),
            std::string::npos);
  // The stderr marker must not show up in stdout, which proves the two streams are kept apart.
  EXPECT_EQ(engine.stdout_text().find("STANDIN-STDERR"), std::string::npos);
}

TEST(StandInEngine, ServesTheEndpointsTheProgramUses) {
  StandInEngine engine;
  ASSERT_TRUE(engine.wait_listening());

  // exact compares the whole body. Otherwise body_part only has to appear somewhere in it, and an
  // empty body_part skips the body check.
  struct Case {
    const char* path;
    const char* status_line;
    std::string body_part;  // empty: any
    bool exact = false;
  };
  // The trailing-slash info path must be 404, so paths match exactly. %3Cb%3E must come back
  // decoded and then HTML-escaped as &lt;b&gt;.
  const Case cases[] = {
      {"/api/v2/system/info", "HTTP/1.1 200 OK", fmt::format("\"pid\":{}", engine.pid())},
      {"/", "HTTP/1.1 200 OK", "norvu engine (stand-in)"},
      {"/api/v2/system/jobs/running-count", "HTTP/1.1 200 OK", "0", true},
      {"/api/v2/system/busy", "HTTP/1.1 200 OK", "{\"busy\":false}", true},
      {"/api/v2/norvuapp/title/notes", "HTTP/1.1 200 OK", "App notes", true},
      {"/api/v2/norvuapp/run/notes?lang=ko", "HTTP/1.1 200 OK", "<p id=\"lang\">ko</p>"},
      {"/api/v2/norvuapp/run/%3Cb%3E?lang=en", "HTTP/1.1 200 OK", "&lt;b&gt;"},
      {"/api/v2/system/info/", "HTTP/1.1 404 Not Found", ""},
      {"/no/such/path", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = get(c.path);
    // Every reply must end with the engine closing the connection, not with the client's timeout.
    ASSERT_TRUE(reply.closed);
    auto all = reply.all();
    // The status line is everything up to the first CRLF.
    EXPECT_EQ(all.substr(0, all.find("\r\n")), c.status_line);
    // The title must come whole, never chunked; every answer ends the connection.
    EXPECT_EQ(head_of(all).find("chunked"), std::string::npos);
    EXPECT_NE(head_of(all).find("Connection: close"), std::string::npos);
    if (c.exact) {
      EXPECT_EQ(body_of(all), c.body_part);
    } else if (!c.body_part.empty()) {
      EXPECT_NE(body_of(all).find(c.body_part), std::string::npos) << body_of(all);
    }
  }

  // Every request is logged with its head byte for byte.
  auto logged = engine.reports().wait_request("/api/v2/system/busy", 5s);
  ASSERT_TRUE(logged);
  // The logged head must equal byte for byte the request get() sent.
  EXPECT_EQ((*logged)["head"], get_request("/api/v2/system/busy"));
  EXPECT_EQ((*logged)["target"], "/api/v2/system/busy");
  EXPECT_EQ((*logged)["pid"], engine.pid());
  // Requests are looked up by path without the query, yet the logged target keeps "?lang=ko".
  auto run = engine.reports().requests_for("/api/v2/norvuapp/run/notes");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["target"], "/api/v2/norvuapp/run/notes?lang=ko");
}

TEST(StandInEngine, ReplySwitchesShapeTheBytesOnTheWire) {
  StandInEngine engine;
  ASSERT_TRUE(engine.wait_listening());
  const std::string info = "/api/v2/system/info";
  const std::string count = "/api/v2/system/jobs/running-count";

  struct Case {
    const char* name;
    std::string path;
    EngineReply reply;
    std::function<void(const RawReply&)> check;
    // The rule is set under this key; it differs from the requested path only for the prefix rule.
    std::string rule_key = {};  // empty: the path itself
  };
  const Case cases[] = {
      {"status line split across two writes", info, EngineReply{.split_ms = 400},
       [](const RawReply& r) {
         // With split_ms 400, the engine writes the first bytes, waits 400 ms, then writes the
         // rest, so there are at least two reads.
         ASSERT_GE(r.reads.size(), 2u);
         // A reader's first read sees fewer than 12 bytes: not yet a status.
         EXPECT_EQ(r.reads[0], "HTTP/1.1 2");
         EXPECT_EQ(r.all().substr(0, 15), "HTTP/1.1 200 OK");
       }},
      {"old-style status line", info, EngineReply{.version = "HTTP/1.0"},
       [](const RawReply& r) { EXPECT_EQ(r.all().substr(0, 15), "HTTP/1.0 200 OK"); }},
      {"status and body", count, EngineReply{.status = 503, .body = " 7 \r\n"},
       [](const RawReply& r) {
         EXPECT_EQ(r.all().substr(0, 12), "HTTP/1.1 503");
         // The body keeps its surrounding spaces and trailing CRLF exactly.
         EXPECT_EQ(body_of(r.all()), " 7 \r\n");
       }},
      {"chunked body", count, EngineReply{.body = "12345", .chunked = true, .chunk_size = 2},
       [](const RawReply& r) {
         EXPECT_NE(head_of(r.all()).find("Transfer-Encoding: chunked"), std::string::npos);
         EXPECT_EQ(head_of(r.all()).find("Content-Length"), std::string::npos);
         // chunk_size 2 splits "12345" into "12", "34" and "5". Each chunk is its hex length,
         // CRLF, the data and CRLF, and "0\r\n\r\n" ends the body.
         EXPECT_EQ(body_of(r.all()), "2\r\n12\r\n2\r\n34\r\n1\r\n5\r\n0\r\n\r\n");
       }},
      {"bytes that are not UTF-8", "/api/v2/norvuapp/title/x",
       EngineReply{.body = std::string("T\xff\xfeitle", 7)},
       [](const RawReply& r) { EXPECT_EQ(body_of(r.all()), std::string("T\xff\xfeitle", 7)); }},
      {"body delimited by the close", count, EngineReply{.body = "4", .no_content_length = true},
       [](const RawReply& r) {
         // Without Content-Length, the close of the connection is what ends the body.
         EXPECT_EQ(head_of(r.all()).find("Content-Length"), std::string::npos);
         EXPECT_EQ(body_of(r.all()), "4");
         EXPECT_TRUE(r.closed);
       }},
      {"redirect with a header", "/",
       EngineReply{.status = 302, .headers = {{"Location", "/elsewhere"}}},
       [](const RawReply& r) {
         EXPECT_EQ(r.all().substr(0, 12), "HTTP/1.1 302");
         EXPECT_NE(head_of(r.all()).find("\r\nLocation: /elsewhere"), std::string::npos);
       }},
      {"trickled answer", count, EngineReply{.body = "3", .trickle_ms = 30, .trickle_bytes = 40},
       [](const RawReply& r) {
         // The reply comes 40 bytes at a time, 30 ms apart, so even a short answer arrives over
         // several reads.
         EXPECT_GE(r.reads.size(), 2u);
         EXPECT_EQ(body_of(r.all()), "3");
       }},
      {"closed without a reply", info, EngineReply{.close = true},
       [](const RawReply& r) {
         // The connection was accepted and then closed without a single byte sent.
         EXPECT_TRUE(r.connected);
         EXPECT_TRUE(r.closed);
         EXPECT_TRUE(r.reads.empty());
       }},
      {"prefix rule", "/api/v2/norvuapp/title/any-id", EngineReply{.status = 404},
       [](const RawReply& r) { EXPECT_EQ(r.all().substr(0, 12), "HTTP/1.1 404"); },
       "/api/v2/norvuapp/title/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh EngineControl holding only its own rule, keyed by rule_key when
    // set.
    engine.set_control(EngineControl().reply(c.rule_key.empty() ? c.path : c.rule_key, c.reply));
    auto reply = get(c.path);
    ASSERT_TRUE(reply.connected);
    // No case may leave the client waiting out the 5 s bound.
    ASSERT_FALSE(reply.timed_out);
    c.check(reply);
  }
}

TEST(StandInEngine, HangAndDelayHoldTheAnswer) {
  StandInEngine engine(
      {.control = EngineControl()
                      .reply("/api/v2/system/info", EngineReply{.hang = true})
                      .reply("/api/v2/system/busy", EngineReply{.delay_ms = 600})});
  ASSERT_TRUE(engine.wait_listening());

  // A hung answer keeps the connection open with nothing sent until the client gives up after 1500
  // ms.
  auto hung = get("/api/v2/system/info", 1500ms);
  EXPECT_TRUE(hung.connected);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_FALSE(hung.closed);
  EXPECT_TRUE(hung.reads.empty());

  // The delayed answer comes whole, after the pause.
  auto early = get("/api/v2/system/busy", 300ms);
  // 300 ms is shorter than the 600 ms delay, so nothing has arrived yet.
  EXPECT_TRUE(early.timed_out);
  EXPECT_TRUE(early.reads.empty());
  // A new request waits its own 600 ms, well within 5 s.
  auto late = get("/api/v2/system/busy", 5s);
  EXPECT_EQ(body_of(late.all()), "{\"busy\":false}");
}

TEST(StandInEngine, SequenceGivesTheNthAnswerToTheNthRequestAndRestartsOnChange) {
  const std::string count = "/api/v2/system/jobs/running-count";
  // Three answers in order. Past the end, the last one repeats, as the expected list shows for
  // requests four and five.
  auto control = EngineControl().sequence(
      count, {EngineReply{.body = "3"}, EngineReply{.status = 503}, EngineReply{.body = "7"}});
  StandInEngine engine({.control = control});
  ASSERT_TRUE(engine.wait_listening());

  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    auto all = get(count).all();
    // Characters 9 to 11 of "HTTP/1.1 503 ..." are the status code, so each entry reads like
    // "503:0".
    seen.push_back(all.substr(9, 3) + ":" + body_of(all));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"200:3", "503:0", "200:7", "200:7", "200:7"}));

  // A changed sequence counts from its first answer again.
  engine.set_control(
      EngineControl().sequence(count, {EngineReply{.body = "1"}, EngineReply{.body = "2"}}));
  // The new sequence starts over at its first answer, not at the fourth.
  EXPECT_EQ(body_of(get(count).all()), "1");
  EXPECT_EQ(body_of(get(count).all()), "2");
}

TEST(StandInEngine, ShutdownEndsTheEngineUnlessToldToIgnoreIt) {
  {
    // grandchild() makes the engine start a worker process, whose pid appears in the start report.
    StandInEngine engine({.control = EngineControl().shutdown_exit(300, 7).grandchild()});
    ASSERT_TRUE(engine.wait_listening());
    auto report = engine.reports().wait_start(1, 5s);
    ASSERT_TRUE(report);
    auto grandchild = static_cast<pid_t>((*report)["grandchild_pid"].get<long long>());
    ASSERT_TRUE(process_alive(grandchild));

    auto reply = get("/api/v2/system/shutdown");
    EXPECT_EQ(reply.all().substr(0, 15), "HTTP/1.1 200 OK");
    // The exit code is the one given to shutdown_exit.
    EXPECT_EQ(engine.wait_exit(10s), 7);
    // A graceful end takes its worker process along.
    EXPECT_TRUE(poll_until([&] { return !process_alive(grandchild); }, 5s));
    // An exit event for this very pid must already be recorded.
    EXPECT_TRUE(engine.reports().wait_event("exit", 1s, engine.pid()));
  }
  {
    StandInEngine engine({.control = EngineControl().ignore_shutdown()});
    ASSERT_TRUE(engine.wait_listening());
    EXPECT_EQ(get("/api/v2/system/shutdown").all().substr(0, 15), "HTTP/1.1 200 OK");
    // Even an ignored shutdown is answered and recorded as an event.
    auto event = engine.reports().wait_event("shutdown", 5s, engine.pid());
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["ignored"], true);
    // The default exit would follow within 200 ms; the engine must still be here well after.
    EXPECT_FALSE(engine.wait_exit(1500ms));
    // The engine still answers after the ignored shutdown.
    EXPECT_EQ(get("/api/v2/system/info").all().substr(0, 15), "HTTP/1.1 200 OK");
  }
}

TEST(StandInEngine, GrandchildOutlivesAKilledEngineUntilCleanUp) {
  std::string marker;
  pid_t grandchild = -1;
  {
    // A long sleep keeps the grandchild alive for the whole block unless something ends it.
    StandInEngine engine({.control = EngineControl().grandchild({"/bin/sleep", "1000"})});
    marker = engine.marker();
    auto report = engine.reports().wait_start(1, 20s);
    ASSERT_TRUE(report);
    grandchild = static_cast<pid_t>((*report)["grandchild_pid"].get<long long>());
    ASSERT_TRUE(process_alive(grandchild));
    // The grandchild's parent, read from /proc, is the engine itself.
    EXPECT_EQ(parent_of(grandchild), engine.pid());
    // The grandchild carries the engine's marker in its environment, which is how the clean-up can
    // find it.
    EXPECT_TRUE(process_has_env(grandchild, marker));

    // A forced end of the engine alone leaves its child running: only a tree kill ends both.
    ASSERT_TRUE(engine.signal(SIGKILL));
    // An exit by signal is reported as 128 plus the signal number: 137 for SIGKILL (9).
    EXPECT_EQ(engine.wait_exit(5s), 128 + SIGKILL);
    EXPECT_TRUE(process_alive(grandchild));
  }
  // The clean-up found it by its mark.
  EXPECT_FALSE(process_alive(grandchild));
  // No process carrying the marker is left anywhere.
  EXPECT_TRUE(processes_with_env(marker).empty());
}

TEST(StandInEngine, ProcessSwitches) {
  struct Case {
    const char* name;
    EngineControl control;
    int exit_code;
    const char* event;
  };
  // Each case ends the engine in its own way and names the event it must report.
  const Case cases[] = {
      {"exit at start", EngineControl().exit_at_start(5), 5, "exit"},
      {"crash with a code", EngineControl().crash_after_ms(700, 134), 134, "crash"},
      {"crash by a signal", EngineControl().crash_with_signal_after_ms(700, SIGKILL), 128 + SIGKILL,
       "crash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInEngine engine({.control = c.control});
    EXPECT_EQ(engine.wait_exit(20s), c.exit_code);
    // Once the process has exited, its start report must already be on disk.
    EXPECT_TRUE(engine.reports().wait_start(1, 1s)) << "the start report comes first";
    EXPECT_TRUE(engine.reports().wait_event(c.event, 1s, engine.pid()));
  }
}

TEST(StandInEngine, SlowStartListensOnlyAfterTheDelay) {
  StandInEngine engine({.control = EngineControl().listen_delay_ms(1500)});
  auto report = engine.reports().wait_start(1, 20s);
  ASSERT_TRUE(report);
  // The start time in milliseconds, compared below with wall-clock milliseconds since the epoch.
  const long long started_ms = (*report)["time_ms"].get<long long>();
  // Reported, but not yet listening: a connection tried before the delay can have passed is
  // refused. One tried later (a loaded machine can be that slow) may find the engine listening.
  const bool connected = raw_exchange(kEnginePort, get_request("/"), 1s).connected;
  const long long tried_by_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  // Refusal is only required if the try happened within the delay. Started at 1000 and tried by
  // 2200 (< 2500), the connection must fail; tried by 2600, nothing is checked.
  if (tried_by_ms < started_ms + 1500) {
    EXPECT_FALSE(connected) << "listening before its delay";
  }
  auto listening = engine.reports().wait_event("listening", 20s, engine.pid());
  ASSERT_TRUE(listening);
  // The listening event comes at least the full 1500 ms after the start report.
  EXPECT_GE((*listening)["time_ms"].get<long long>() - started_ms, 1500);
  EXPECT_TRUE(get("/api/v2/system/info").connected);
}

TEST(StandInEngine, StopAnsweringIsALiveSwitch) {
  StandInEngine engine;
  ASSERT_TRUE(engine.wait_listening());
  ASSERT_EQ(get("/api/v2/system/info").all().substr(0, 15), "HTTP/1.1 200 OK");

  engine.set_control(EngineControl().stop_answering());
  // The engine polls the control file; once it took the switch a connection gets nothing.
  EXPECT_TRUE(poll_until(
      [] {
        // Each probe waits only 400 ms. Once the switch is taken, a probe connects, gets no bytes
        // and times out.
        auto r = get("/api/v2/system/info", 400ms);
        return r.connected && r.timed_out && r.reads.empty();
      },
      10s));
  // An empty control brings back the default answers; probes repeat until one sees 200.
  engine.set_control(EngineControl());
  EXPECT_TRUE(poll_until(
      [] { return get("/api/v2/system/info", 2s).all().substr(0, 15) == "HTTP/1.1 200 OK"; }, 10s));
  // Stopping and resuming the answers never ended the process.
  EXPECT_TRUE(process_alive(engine.pid()));
}

TEST(StandInEngine, SecondEngineOnATakenPortEndsWithItsOwnCode) {
  StandInEngine first;
  ASSERT_TRUE(first.wait_listening());
  StandInEngine second;
  // The second engine finds port kEnginePort taken and exits with 98, while the first keeps
  // running.
  EXPECT_EQ(second.wait_exit(20s), 98);
  EXPECT_TRUE(second.reports().wait_event("port-taken", 1s, second.pid()));
  EXPECT_TRUE(process_alive(first.pid()));
}

TEST(StandInEngine, UnreadableControlFileIsReportedOnceAndDefaultsServe) {
  StandInEngine engine;
  ASSERT_TRUE(engine.wait_listening());
  // Whole files only: a reader that caught a half-written file would report a second error.
  auto write_raw = [&](const char* text) {
    auto tmp = engine.control_file().string() + ".raw";
    std::ofstream(tmp, std::ios::trunc) << text;
    fs::rename(tmp, engine.control_file());
  };
  // The JSON repeats the "paths" key. The engine rejects the whole file and keeps serving
  // defaults, as the busy body shows.
  write_raw(R"({"paths": {"/": {"status": 500}}, "paths": {}})");
  auto reply = get("/api/v2/system/busy");
  EXPECT_EQ(body_of(reply.all()), "{\"busy\":false}");
  auto event = engine.reports().wait_event("control-error", 5s, engine.pid());
  ASSERT_TRUE(event);
  EXPECT_NE((*event)["error"].get<std::string>().find("duplicate key"), std::string::npos);

  // Each request reads the file again; the same error is still one report.
  get("/api/v2/system/busy");
  get("/api/v2/system/busy");
  // Two more reads of the same bad file add no second report.
  EXPECT_EQ(engine.reports().events_named("control-error").size(), 1u);

  // After a good read the same mistake counts as new.
  engine.set_control(EngineControl().reply("/api/v2/system/busy", EngineReply{.body = "b"}));
  EXPECT_EQ(body_of(get("/api/v2/system/busy").all()), "b");
  write_raw("{");
  get("/api/v2/system/busy");
  EXPECT_EQ(engine.reports().events_named("control-error").size(), 2u);
}

TEST(StandInEngine, PageResultsAreKeptEvenWhenMalformed) {
  StandInEngine engine({.control = EngineControl().script("report('x', await invoke('a'));")});
  ASSERT_TRUE(engine.wait_listening());

  auto post = [](std::string_view body) {
    // Builds the POST by hand, with Content-Length equal to the body's byte count and Connection:
    // close.
    return raw_exchange(kEnginePort,
                        fmt::format("POST /__test/result HTTP/1.1\r\nHost: localhost:8555\r\n"
                                    "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                    "Connection: close\r\n\r\n{}",
                                    body.size(), body),
                        5s)
        .all();
  };
  EXPECT_EQ(
      post(R"({"name":"ui_heartbeat","value":null,"page":"http://localhost:8555/"})").substr(0, 12),
      "HTTP/1.1 204");
  EXPECT_EQ(post(R"({"name":"ok","value":{"n":[1,"가"]}})").substr(0, 12), "HTTP/1.1 204");
  // A body that is not JSON gets 400 but is still kept, as "invalid-result" holding the raw text.
  EXPECT_EQ(post("not json").substr(0, 12), "HTTP/1.1 400");

  auto results = engine.reports().results();
  // All three posts are kept, in the order they were sent.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["name"], "ui_heartbeat");
  EXPECT_TRUE(results[0]["value"].is_null());
  EXPECT_EQ(results[0]["page"], "http://localhost:8555/");
  EXPECT_EQ(results[1]["value"], Json::parse(R"({"n":[1,"가"]})"));
  EXPECT_EQ(results[2]["name"], "invalid-result");
  EXPECT_EQ(results[2]["value"], "not json");

  // The page loads the test's script only when there is one; the script runs as an async body.
  auto page = body_of(get("/").all());
  EXPECT_NE(page.find("<script src=\"/__test/script\">"), std::string::npos);
  auto script = body_of(get("/__test/script").all());
  // The test script is wrapped as the body of an async function taking report, invoke, listen and
  // record.
  EXPECT_NE(script.find("async function (report, invoke, listen, record) {\n"
                        "report('x', await invoke('a'));\n}"),
            std::string::npos);
  engine.set_control(EngineControl());
  // With an empty control, the page no longer refers to the script.
  EXPECT_EQ(body_of(get("/").all()).find("/__test/script"), std::string::npos);
}

}  // namespace
}  // namespace norvu_test
