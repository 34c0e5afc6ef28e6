// The engine's busy question as raw bytes on a loopback socket, the install on request with and
// without it, the install-when-idle loop, and the check on request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/os.h"
#include "support/fake_os.h"
#include "support/loopback.h"
#include "update_rig.h"

namespace norvu_test {
namespace {

using namespace std::chrono_literals;

// Package bytes that make_ready caches as version 2.2.5404; the tests count "install 2.2.5404"
// entries in the rig's sequence instead of looking at what the installer does with them.
const std::string kPackage = "#!/bin/sh\necho the 2.2.5404 installer\n";

// A stand-in for the engine's busy endpoint: each connection gets the next scripted reply (the
// last one repeats), written as given, in pieces `every` apart, then the connection is closed or
// held open for `keep_open`.
class BusyEngine {
 public:
  // One scripted answer: the raw bytes to write, how long to hold the socket afterwards, an
  // optional chunk size with a pause of `every` after each chunk, and an endless mode that keeps
  // trickling single spaces.
  struct Reply {
    std::string bytes;
    milliseconds keep_open{0};
    std::size_t piece = 0;  // 0: all at once
    milliseconds every{0};
    bool endless = false;  // after the bytes, one more byte every `every`, forever
  };

  // The listener exists before the serving thread starts, so port() is valid as soon as
  // construction returns; replies must hold at least one entry, because serve indexes
  // replies_.size() - 1.
  explicit BusyEngine(std::vector<Reply> replies) : replies_(std::move(replies)) {
    std::tie(fd_, port_) = loopback_listener();
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is set first so that the poll loop and every waiting loop in serve end within one of
  // their short sleeps; the thread is joined before the descriptor is closed so it never polls a
  // closed descriptor.
  ~BusyEngine() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the mutex, because serve appends to requests_ on the serving thread
  // while a test reads from its own.
  std::vector<std::string> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Connections are served one at a time; the 50 ms poll timeout is what lets the loop see stop_
  // even when no client ever connects.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  // Reads until the blank line that ends the request head; a client that closes first is dropped
  // without being recorded. The stored head is every byte received up to and including the recv
  // that brought that blank line.
  void serve(int c) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply;
    {
      std::lock_guard l(mu_);
      // The reply is picked and the request recorded under one lock, so the index is the request
      // count. With replies {busy, idle, busy, idle, idle}, the third connection (two requests
      // recorded) gets busy, and a sixth would get the last one again, idle.
      reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
      requests_.push_back(head);
    }
    // A piece of 0 means one send of the whole reply; with piece 5 and a 70-byte reply the loop
    // sends 14 chunks with `every` between them.
    const std::size_t step = reply.piece ? reply.piece : reply.bytes.size();
    for (std::size_t at = 0; at < reply.bytes.size() && !stop_; at += step) {
      if (::send(c, reply.bytes.data() + at, std::min(step, reply.bytes.size() - at),
                 MSG_NOSIGNAL) < 0) {
        return;
      }
      if (reply.piece) std::this_thread::sleep_for(reply.every);
    }
    // After the scripted bytes, one space per `every` until stop_ is set or a send fails once the
    // client has gone; MSG_NOSIGNAL turns that broken pipe into an error return instead of a
    // signal.
    while (reply.endless && !stop_) {
      if (::send(c, " ", 1, MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(reply.every);
    }
    // The hold is checked in 10 ms steps so a 5 s keep_open cannot delay the destructor.
    const auto until = std::chrono::steady_clock::now() + reply.keep_open;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor writes it on the test thread while loop and serve read it on the
  // serving thread.
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  // Guarded by mu_; one entry per connection whose head arrived complete.
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Builds a full HTTP response whose Content-Length is the body's byte count; a status line other
// than the default lets a test send a non-200 answer with the same body.
std::string ok_with(const std::string& body, const std::string& status = "HTTP/1.1 200 OK") {
  return status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A 300 ms read gap and a 2 s deadline keep every row under the 3 s bound checked below: 100 ms
// pauses stay under the gap, and the endless 50 ms trickle is ended only by the deadline.
upd::Timings quick() {
  upd::Timings t;
  t.busy_read_gap = 300ms;
  t.busy_deadline = 2s;
  return t;
}

// The answer the rows expect whenever the engine gives nothing usable: refused connection, non-200
// status, missing blank line, empty or broken body, or a reply over the byte cap.
const Json kFallback = Json::parse(R"({"busy":false,"items":[]})");

norvu_lib::platform::Net& net() {
  return *norvu_test::real_os().net;
}

// The rows expect the parsed body itself as the answer, whatever its shape, but counts_as_busy to
// be true only for a JSON boolean true under "busy": the text "true", the number 1 and an array
// all count as not busy. The body ends at a second blank line, surrounding whitespace including
// U+3000 is dropped, and invalid UTF-8 becomes U+FFFD.
TEST(EngineBusy, TheAnswerIsTheEnginesJsonOrTheFallback) {
  struct Row {
    const char* what;
    BusyEngine::Reply reply;
    Json answer;
    bool busy;
  };
  const Row rows[] = {
      {"busy with its items",
       {ok_with(R"({"busy":true,"items":[{"id":1}]})")},
       Json::parse(R"({"busy":true,"items":[{"id":1}]})"),
       true},
      {"not busy", {ok_with(R"({"busy":false})")}, Json::parse(R"({"busy":false})"), false},
      {"503 saying busy",
       {ok_with(R"({"busy":true})", "HTTP/1.1 503 Service Unavailable")},
       kFallback,
       false},
      {"busy as a text", {ok_with(R"({"busy":"true"})")}, Json::parse(R"({"busy":"true"})"), false},
      {"busy as a number", {ok_with(R"({"busy":1})")}, Json::parse(R"({"busy":1})"), false},
      {"an array", {ok_with("[true]")}, Json::parse("[true]"), false},
      {"HTTP/1.0",
       {ok_with(R"({"busy":true})", "HTTP/1.0 200 OK")},
       Json::parse(R"({"busy":true})"),
       true},
      {"a head without its blank line",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json"},
       kFallback,
       false},
      {"only the text up to a second blank line",
       {"HTTP/1.1 200 OK\r\n\r\n{\"busy\":true}\r\n\r\nmore"},
       Json::parse(R"({"busy":true})"),
       true},
      {"a body cut by a second blank line",
       {"HTTP/1.1 200 OK\r\n\r\n{\"busy\":\r\n\r\ntrue}"},
       kFallback,
       false},
      {"blanks around the body",
       {"HTTP/1.1 200 OK\r\n\r\n \r\n\t{\"busy\":true}\r\n \u3000"},
       Json::parse(R"({"busy":true})"),
       true},
      {"an empty body", {"HTTP/1.1 200 OK\r\n\r\n"}, kFallback, false},
      {"a body that is not UTF-8", {"HTTP/1.1 200 OK\r\n\r\n\"\xff\""}, Json("\ufffd"), false},
      {"the reply, then the connection held open",
       {ok_with(R"({"busy":true})"), 5000ms},
       Json::parse(R"({"busy":true})"),
       true},
      {"the reply in pieces with short gaps",
       {ok_with(R"({"busy":true})"), 0ms, 5, 100ms},
       Json::parse(R"({"busy":true})"),
       true},
      {"a reply that never ends: what came before the deadline",
       {"HTTP/1.1 200 OK\r\n\r\n{\"busy\":true}", 0ms, 0, 50ms, true},
       Json::parse(R"({"busy":true})"),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh engine per row, so each row can expect exactly one recorded request.
    BusyEngine engine({row.reply});
    const auto begin = std::chrono::steady_clock::now();
    const Json answer = upd::engine_busy(net(), engine.port(), quick());
    // The bound fails if engine_busy waits for the held-open connection to close (5 s) or for the
    // endless reply to stop instead of its 2 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(upd::counts_as_busy(answer), row.busy);
    ASSERT_EQ(engine.requests().size(), 1u);
    // The exact request bytes: the path, a Host header with the real port, and Connection: close.
    EXPECT_EQ(engine.requests()[0], "GET /api/v2/system/busy HTTP/1.1\r\nHost: localhost:" +
                                        std::to_string(engine.port()) +
                                        "\r\nConnection: close\r\n\r\n");
  }
}

// The fake net answers every call and records it, so this pins the manager's own port and bounds
// from default_deps rather than the quick() timings used elsewhere.
TEST(EngineBusy, TheProgramAsksPort8555WithItsOwnBounds) {
  FakeNet fake;
  fake.set_answer([](uint16_t, const std::string&) {
    return std::optional<std::string>(ok_with(R"({"busy":true})"));
  });
  upd::Deps deps = upd::default_deps();
  deps.net = &fake;
  upd::Manager manager(deps);
  norvu_test::FakeApp f;
  EXPECT_TRUE(upd::counts_as_busy(manager.engine_busy(f.app)));
  using Call = FakeNet::Call;
  EXPECT_EQ(fake.calls(), (std::vector<Call>{
                              {"connect", 8555, 500ms, 10000ms, {}},
                              {"request", 8555, 0ms, std::nullopt, "/api/v2/system/busy"},
                              {"read_to_end", 8555, 3000ms, std::nullopt, {}},
                          }));
}

TEST(EngineBusy, NobodyListeningOrAReplyPastTheCapIsTheFallback) {
  // The listener is closed at once, so its port is one nobody listens on, and the refusal must
  // come back well within 600 ms.
  auto [fd, port] = loopback_listener();
  ::close(fd);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(upd::engine_busy(net(), port, quick()), kFallback);
  EXPECT_LE(std::chrono::steady_clock::now() - begin, 600ms);

  upd::Timings small = quick();
  // The padded body alone is over 2000 bytes, past the 1024-byte cap, so even a busy answer yields
  // the fallback.
  small.busy_max_bytes = 1024;
  BusyEngine big({{ok_with(R"({"busy":true,"pad":")" + std::string(2000, 'x') + "\"}")}});
  EXPECT_EQ(upd::engine_busy(net(), big.port(), small), kFallback);
}

// Without force, the engine's busy answer becomes the reply as it is, and the rig records nothing
// at all: no event, no engine stop, no install.
TEST(UpdateApply, ABusyEngineAnswersInsteadAndNothingHappens) {
  UpdateRig r;
  BusyEngine engine({{ok_with(R"({"busy":true,"items":[{"job":"render"}]})")}});
  r.deps.engine_port = engine.port();
  r.make_ready("2.2.5404", kPackage);
  auto reply = r.manager().update_apply(r.app(), false);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->dump(), R"({"busy":true,"items":[{"job":"render"}]})");
  EXPECT_TRUE(r.seq.get().empty()) << "no event, no stop, no install";
  EXPECT_EQ(r.manager().snapshot().phase, UpdatePhase::Ready);

  // Forced: the engine is not asked, the install goes ahead.
  auto forced = r.manager().update_apply(r.app(), true);
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(forced.error(), "the installer cannot start");
  // Still one request: the forced call never asked the engine, yet the install was attempted once.
  EXPECT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(r.seq.count("install 2.2.5404"), 1u);
}

// With no ready update the call refuses before telling the pages anything; once an update is
// ready, an idle answer lets the install run, and the installer's own error is returned as the
// reply.
TEST(UpdateApply, AnIdleEngineLetsTheInstallGoAheadAndItsErrorIsTheReply) {
  UpdateRig r;
  BusyEngine engine({{ok_with(R"({"busy":false})")}});
  r.deps.engine_port = engine.port();
  auto nothing = r.manager().update_apply(r.app(), false);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "no update ready");
  EXPECT_TRUE(r.f.shell.events.empty());

  r.make_ready("2.2.5404", kPackage);
  auto reply = r.manager().update_apply(r.app(), false);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "the installer cannot start");
  EXPECT_EQ(r.seq.count("install 2.2.5404"), 1u);
}

TEST(ApplyWhenIdle, InstallsRightAfterTheSecondIdleAnswerInARow) {
  UpdateRig r;
  const std::string busy = ok_with(R"({"busy":true})");
  const std::string idle = ok_with(R"({"busy":false})");
  // Busy answers reset the idle streak: idle at the second question, busy at the third, then idle
  // at the fourth and fifth, so the install follows the fifth question after five 3000 ms sleeps.
  BusyEngine engine({{busy}, {idle}, {busy}, {idle}, {idle}});
  r.deps.engine_port = engine.port();
  r.make_ready("2.2.5404", kPackage);
  std::size_t answers_at_install = 0;
  // Records how many questions had been asked when the installer started, proving no sixth
  // question came before the install.
  r.installer->on_start = [&] { answers_at_install = engine.requests().size(); };
  auto reply = r.manager().update_apply_when_idle(r.app());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // A null reply: the loop runs on its own thread, which join_threads waits for.
  EXPECT_EQ(*reply, Json(nullptr));
  r.join_threads();

  EXPECT_EQ(answers_at_install, 5u);
  EXPECT_EQ(engine.requests().size(), 5u);
  const auto seq = r.seq.get();
  const std::vector<std::string> expected_start = {"event update-state waiting",
                                                   "sleep 3000",
                                                   "sleep 3000",
                                                   "sleep 3000",
                                                   "sleep 3000",
                                                   "sleep 3000",
                                                   "event update-state applying"};
  ASSERT_GE(seq.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + 7), expected_start);
  EXPECT_EQ(r.seq.count("install 2.2.5404"), 1u);
  // The install failed: the update is still there, so the phase says ready.
  EXPECT_EQ(r.phases().back(), "ready");
  // The running flag is cleared once the loop has ended, even though the install failed.
  EXPECT_FALSE(r.manager().snapshot().idle_loop_running);
}

TEST(ApplyWhenIdle, ACancelDuringTheSleepEndsTheLoopWithoutAskingTheEngine) {
  UpdateRig r;
  BusyEngine engine({{ok_with(R"({"busy":false})")}});
  r.deps.engine_port = engine.port();
  r.make_ready("2.2.5404", kPackage);
  // The cancel arrives during the first sleep, so the loop must end before its first question; the
  // phase goes from waiting back to ready.
  r.set_on_sleep([&](milliseconds) { r.manager().update_cancel_wait(r.app()); });
  ASSERT_TRUE(r.manager().update_apply_when_idle(r.app()).ok());
  r.join_threads();
  EXPECT_TRUE(engine.requests().empty());
  EXPECT_EQ(r.phases(), (std::vector<std::string>{"waiting", "ready"}));
  EXPECT_FALSE(r.manager().snapshot().idle_loop_running);
  EXPECT_EQ(r.seq.count("install 2.2.5404"), 0u);
}

// Each refusal leaves the phase as it was, sends no event and starts no thread; a Ready phase
// whose ready_file is gone is refused the same way as no update.
TEST(ApplyWhenIdle, OnlyAReadyUpdateIsAcceptedAndOneLoopRunsAtATime) {
  struct Row {
    const char* what;
    std::function<void(UpdateRig&)> before;
    std::optional<std::string> error;
  } rows[] = {
      {"nothing known", [](UpdateRig&) {}, "no update ready"},
      {"downloading",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         r.manager().edit_state([](upd::UpdateState& s) {
           s.phase = UpdatePhase::Downloading;
           s.ready_file.reset();
         });
       },
       "no update ready"},
      {"ready in name only: the file is gone",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         r.manager().edit_state([](upd::UpdateState& s) { s.ready_file.reset(); });
       },
       "no update ready"},
      {"an install under way",
       [](UpdateRig& r) {
         r.make_ready("2.2.5404", kPackage);
         r.manager().edit_state([](upd::UpdateState& s) { s.phase = UpdatePhase::Applying; });
       },
       "an update is being installed already"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UpdateRig r;
    row.before(r);
    const auto phase = r.manager().snapshot().phase;
    auto reply = r.manager().update_apply_when_idle(r.app());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), *row.error);
    EXPECT_EQ(r.manager().snapshot().phase, phase);
    EXPECT_TRUE(r.f.shell.events.empty());
    EXPECT_EQ(r.threads_started(), 0u);
  }

  // Asked twice: one loop, the second request changes nothing but tells the pages again.
  UpdateRig r;
  r.make_ready("2.2.5404", kPackage);
  ASSERT_TRUE(r.manager().update_apply_when_idle(r.app()).ok());
  ASSERT_TRUE(r.manager().update_apply_when_idle(r.app()).ok());
  EXPECT_EQ(r.threads_started(), 1u);
  EXPECT_EQ(r.phases(), (std::vector<std::string>{"waiting", "waiting"}));
  // Port 1 refuses the connection, so each question gets the fallback, which is not busy.
  r.join_threads();  // no engine on port 1: idle twice, then the install
  EXPECT_EQ(r.seq.count("install 2.2.5404"), 1u);
}

TEST(ApplyWhenIdle, AfterAFailureThePhaseSaysWhatIsTrue) {
  UpdateRig r;
  r.make_ready("2.2.5404", kPackage);
  // The cached file is overwritten at every sleep, so the install's signature check fails; the
  // phase then ends at idle and the status shows no version.
  r.set_on_sleep([&](milliseconds) { write_file(r.cached("2.2.5404"), "tampered while waiting"); });
  ASSERT_TRUE(r.manager().update_apply_when_idle(r.app()).ok());
  r.join_threads();
  EXPECT_EQ(r.phases(), (std::vector<std::string>{"waiting", "idle", "idle"}));
  const auto status = r.manager().update_status(r.app());
  EXPECT_EQ(status.phase, UpdatePhase::Idle);
  EXPECT_EQ(status.version, std::nullopt) << "never \"ready\" with nothing to install";
}

// One call runs the whole check, including the download, and answers with the status afterwards:
// Ready, the served version, and the file present in the cache.
TEST(CheckNow, RunsTheWholeCheckAndAnswersWithTheStatusAfterIt) {
  UpdateRig r;
  r.serve("2.2.5404", kPackage);
  const auto status = r.manager().update_check_now(r.app());
  EXPECT_EQ(status.phase, UpdatePhase::Ready);
  EXPECT_EQ(status.version, "2.2.5404");
  EXPECT_TRUE(fs::exists(r.cached("2.2.5404")));
}

}  // namespace
}  // namespace norvu_test
