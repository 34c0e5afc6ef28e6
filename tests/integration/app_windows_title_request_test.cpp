// The app title request over real loopback sockets: what the answer's shape gives, and that a
// peer which trickles or floods cannot hold an app window's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app_windows/nrvapp.h"
#include "platform/os.h"
#include "support/fake_os.h"
#include "support/scripted_server.h"

namespace {

namespace nrvapp = norvu_lib::nrvapp;
using norvu_test::Step;
using namespace std::chrono_literals;

// Each row gets its own scripted server and a single request. The check covers two things: the
// title that engine_http_get returns, and that the server saw exactly one request, at the
// requested path. The "split" row spreads the header end and the body over three writes 50 ms
// apart, and still gives "Notes".
TEST(AppTitleRequest, AnswerShapesTable) {
  const struct {
    std::string name;
    std::vector<Step> steps;
    // nullopt means the answer must yield no title: a non-200 status, a chunked body, a header
    // with no blank line, or a peer that closes at once.
    std::optional<std::string> title;
  } rows[] = {
      {"plain", {Step::write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nNotes")}, "Notes"},
      {"split",
       {Step::write("HTTP/1.0 200 OK\r\n\r"), Step::pause(50), Step::write("\nNo"), Step::pause(50),
        Step::write("tes")},
       "Notes"},
      {"not found", {Step::write("HTTP/1.1 404 Not Found\r\n\r\nNotes")}, std::nullopt},
      {"chunked",
       {Step::write(
           "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nNotes\r\n0\r\n\r\n")},
       std::nullopt},
      {"no separator", {Step::write("HTTP/1.1 200 OK\r\nX: y\r\n")}, std::nullopt},
      {"invalid UTF-8", {Step::write("HTTP/1.1 200 OK\r\n\r\n\xC3(x")}, "\xEF\xBF\xBD(x"},
      {"closed at once", {}, std::nullopt},
  };
  // The "invalid UTF-8" row expects the stray 0xC3 to become U+FFFD while "(x" is kept.
  for (const auto& r : rows) {
    norvu_test::ScriptedServer server;
    server.script("", r.steps);
    EXPECT_EQ(nrvapp::engine_http_get(*norvu_test::real_os().net, server.port(), "/t/notes"),
              r.title)
        << r.name;
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/t/notes"}) << r.name;
  }
}

TEST(AppTitleRequest, TricklingAndFloodingPeersAreCutOff) {
  using Clock = std::chrono::steady_clock;
  {
    // One byte every 400 ms, for far longer than any title takes.
    std::vector<Step> trickle{Step::write("HTTP/1.1 200 OK\r\n\r\n")};
    // 150 rounds of one byte and a 400 ms pause make the script last about 60 s. The call must
    // still return within kTitleDeadline plus 5 s of slack.
    for (int i = 0; i < 150; ++i) {
      trickle.push_back(Step::write("x"));
      trickle.push_back(Step::pause(400));
    }
    norvu_test::ScriptedServer server;
    server.script("", trickle);
    const auto start = Clock::now();
    auto title = nrvapp::engine_http_get(*norvu_test::real_os().net, server.port(), "/t");
    const auto took = Clock::now() - start;
    EXPECT_LT(took, nrvapp::kTitleDeadline + 5s) << "the request outlived its deadline";
    // What arrived before the deadline is the answer, as with a read time-out.
    ASSERT_TRUE(title.has_value());
    // The body collected so far may only hold 'x' bytes. An empty body also passes, since
    // find_first_not_of then returns npos.
    EXPECT_EQ(title->find_first_not_of('x'), std::string::npos);
    server.stop();
  }
  {
    norvu_test::ScriptedServer server;
    // The body is exactly kTitleCap bytes, and the peer then hangs. Expecting nullopt shows that
    // reaching the cap yields no title, and that the call returns without waiting on the hanging
    // peer.
    server.script("", {Step::write("HTTP/1.1 200 OK\r\n\r\n" + std::string(nrvapp::kTitleCap, 'x')),
                       Step::hang()});
    EXPECT_EQ(nrvapp::engine_http_get(*norvu_test::real_os().net, server.port(), "/t"),
              std::nullopt);
    server.stop();
  }
}

}  // namespace
