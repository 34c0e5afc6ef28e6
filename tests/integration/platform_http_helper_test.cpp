// The program's HTTP client from its side of the helper: a helper that dies, stops talking or
// talks nonsense ends the exchange with an error that says so and is never left running, and an
// exchange the caller ends early ends the real helper's connection too. What a good helper fetches
// (bodies, headers, TLS, every bound) is the updater's tests' part, which all run through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/engine_control.h"
#include "support/fake_os.h"
#include "support/files.h"
#include "support/update_server.h"

namespace {

namespace fs = std::filesystem;
namespace platform = norvu_lib::platform;
using namespace std::chrono_literals;

class HttpHelper : public ::testing::Test {
 protected:
  // Each call makes a new client that starts `program` as its helper through the real spawner and
  // environment; loopback HTTP is allowed because every URL here is on 127.0.0.1.
  std::unique_ptr<platform::HttpClient> client(const fs::path& program) const {
    const auto os = norvu_test::real_os();
    return platform::make_helper_http_client({.program = program,
                                              .spawner = os.spawn,
                                              .env = os.env,
                                              .http = {.allow_loopback_http = true, .proxy = ""}});
  }
  // A stand-in helper: a shell script that records its pid, then does `body`.
  fs::path script(const std::string& body) const {
    // Every call writes the same file, so the newest script replaces the last one, and each new
    // helper overwrites the pid file in turn.
    const fs::path p = dir_.path() / "helper.sh";
    // The pid is written before `body` runs, so even a helper that kills itself leaves it behind;
    // `exec` in a body keeps that pid, so the deadline test reads the pid of the sleeping process.
    norvu_test::write_file(p, "#!/bin/sh\necho $$ > '" + pid_file().string() + "'\n" + body + "\n");
    ::chmod(p.c_str(), 0700);
    return p;
  }
  fs::path pid_file() const { return dir_.path() / "helper.pid"; }

  norvu_test::ScratchDir dir_{"norvu-http-helper"};
};

TEST_F(HttpHelper, AHelperThatFailsEndsTheExchangeWithAnErrorThatSaysHow) {
  const std::string url = "http://127.0.0.1:9/update.json";
  struct Row {
    const char* name;
    std::string body;
    std::string error;
    std::string handed;  // what reached the sink before the end
  };
  // Frames, as the rows use them, are a letter, a byte count, a colon, that many bytes and a
  // comma: B is body, S is status and total body bytes, E is the helper's own error. With
  // max_body_bytes 8, "hello" (5 bytes) is handed on but "world" would make 10, so the exchange
  // fails with only "hello" delivered.
  const std::vector<Row> rows = {
      {"killed mid-answer", "printf 'B5:hello,'; kill -9 $$",
       url + ": the HTTP helper ended without an answer (signal: 9)", "hello"},
      {"ended without answering", "exit 3",
       url + ": the HTTP helper ended without an answer (exit status: 3)", ""},
      {"an unknown frame", "printf 'X3:abc,'", url + ": the HTTP helper's answer is malformed", ""},
      {"a frame cut short", "printf 'B5:hel'",
       url + ": the HTTP helper ended without an answer (exit status: 0)", ""},
      {"a frame longer than any chunk", "printf 'B99999999:'",
       url + ": the HTTP helper's answer is malformed", ""},
      {"a count unlike the body's", "printf 'B5:hello,S7:200 999,'",
       url + ": the HTTP helper's answer is malformed", "hello"},
      {"more body than the cap", "printf 'B5:hello,B5:world,S6:200 10,'",
       "the answer from " + url + " is larger than 8 bytes", "hello"},
      {"the helper's own error", "printf 'E9:no route.,'", "no route.", ""},
      {"a whole answer", "cat > /dev/null; printf 'B5:hello,S5:200 5,'", "", "hello"},
  };
  // Each row gets a new script and a new client, so no state carries over from the row before.
  for (const auto& row : rows) {
    std::string handed;
    auto got = client(script(row.body))
                   ->get({.url = url, .bounds = {.max_body_bytes = 8}},
                         [&](std::string_view chunk) -> norvu_lib::Status {
                           handed += chunk;
                           return {};
                         });
    // An empty expected error marks the one row that must succeed, with status 200 and 5 body
    // bytes.
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << row.name << ": " << got.error();
      EXPECT_EQ(got->status, 200) << row.name;
      EXPECT_EQ(got->body_bytes, 5u) << row.name;
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error(), row.error) << row.name;
    }
    // Checked in every row: body chunks reach the sink as they arrive, even when the exchange
    // fails later.
    EXPECT_EQ(handed, row.handed) << row.name;
  }

  auto missing = client(dir_.path() / "absent")->get({.url = url}, [](std::string_view) {
    return norvu_lib::Status{};
  });
  ASSERT_FALSE(missing.ok());
  // Only the fixed prefix is compared, because the rest of the message is the system's reason for
  // failing to start.
  EXPECT_EQ(missing.error().rfind(url + ": the HTTP helper could not start: ", 0), 0u)
      << missing.error();
}

// A 200 ms deadline against a helper that sleeps; the error states the deadline as "0.2 s", and
// the 30 s bound only guards against the call waiting for the sleep to finish.
TEST_F(HttpHelper, AHelperThatStopsTalkingIsKilledAfterTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  auto got = client(script("exec sleep 600"))
                 ->get({.url = "http://127.0.0.1:9/update.json", .bounds = {.deadline = 200ms}},
                       [](std::string_view) { return norvu_lib::Status{}; });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "http://127.0.0.1:9/update.json did not answer in full within 0.2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Reaped before the call returned.
  const pid_t pid = std::stoi(norvu_test::read_file(pid_file()));
  // kill with signal 0 sends nothing and only checks that the pid exists; a zombie would still
  // pass that check, so a failing call means the helper was both killed and reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the helper " << pid << " still runs";
}

// The real program acts as helper here, against a real server; the cap of 1 GiB is far above the
// 64 MiB filler, so only the sink's error on its second chunk ends the exchange.
TEST_F(HttpHelper, ACallerThatEndsTheExchangeEndsTheHelpersConnection) {
  norvu_test::UpdateServer server;
  norvu_test::UpdateReply big;
  big.filler = 64ull << 20;
  server.route("/big", big);
  int chunks = 0;
  auto got = client(NORVU_BINARY)
                 ->get({.url = server.url("/big"), .bounds = {.max_body_bytes = 1ull << 30}},
                       [&](std::string_view) -> norvu_lib::Status {
                         // The sink's own error must come back unchanged as the result, as the
                         // next check requires.
                         if (++chunks == 2) return norvu_lib::make_error("enough");
                         return {};
                       });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "enough");
  EXPECT_TRUE(norvu_test::poll_until([&] { return server.open_connections() == 0; }, 10s));
  // The server must have sent less than the full 64 MiB (67,108,864 bytes), so the caller ending
  // the exchange must have closed the connection before the download ran to its end.
  EXPECT_LT(server.body_bytes_sent("/big"), 64ull << 20);
}

}  // namespace
