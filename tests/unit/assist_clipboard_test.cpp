// The smart clipboard over a scripted clipboard, a recording notifier and a clock whose sleeps
// advance it: the request decoder's exact reasons, the send's order of tests and its replies, and
// the stored mode.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assist/assist.h"
#include "commands/dispatcher.h"
#include "engine_fakes.h"
#include "support/engine_control.h"
#include "support/fake_shell.h"

namespace {

namespace nl = norvu_lib;
namespace assist = norvu_lib::assist;
using nl::Json;
using nl::Result;
using nl::Status;

// Reads answer from a script, one entry per read; the last entry repeats. A read whose entry is
// none fails. Each read is stamped with the fake clock's time.
class ScriptedClipboard : public nl::platform::Clipboard {
 public:
  std::mutex mu;
  std::string text;  // what a write leaves
  std::deque<std::optional<std::string>> reads;
  std::vector<long long> read_at_ms;
  std::vector<std::string> writes;
  std::optional<std::string> write_error;
  norvu_test::FakeClock* clock = nullptr;

  Result<std::string> read_text() override {
    std::lock_guard l(mu);
    read_at_ms.push_back(clock ? clock->elapsed_ms.load() : 0);
    if (reads.empty()) return text;
    auto next = reads.front();
    if (reads.size() > 1) reads.pop_front();
    if (!next) return nl::make_error("no text");
    return *next;
  }
  Status write_text(const std::string& t) override {
    std::lock_guard l(mu);
    writes.push_back(t);
    if (write_error) return nl::make_error(*write_error);
    text = t;
    return {};
  }
};

class RecordingNotifier : public nl::platform::Notifications {
 public:
  std::vector<std::pair<std::string, std::string>> notices;
  std::optional<std::string> error;
  Status notify(const std::string& title, const std::string& body) override {
    notices.emplace_back(title, body);
    if (error) return nl::make_error(*error);
    return {};
  }
};

struct Send {
  norvu_test::FakeClock clock;
  ScriptedClipboard clipboard;
  RecordingNotifier notifier;
  Send() { clipboard.clock = &clock; }
  Result<Json> run(const Json& request) {
    assist::SendSetup s;
    s.clipboard = &clipboard;
    s.notifications = &notifier;
    s.clock = &clock;
    return assist::smart_clipboard_send_with(s, request);
  }
};

Json request(const std::string& prompt, Json mode, uint64_t timeout) {
  return Json{{"prompt", prompt}, {"mode", std::move(mode)}, {"timeout_seconds", timeout}};
}

std::string arg_error(const std::string& reason) {
  return "invalid args `request` for command `smart_clipboard_send`: " + reason;
}

TEST(SmartClipboardDecoder, ReasonsOfTheFirstProblemInDocumentOrder) {
  struct Case {
    const char* json;
    const char* reason;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"prompt":"p","mode":"Gemini","timeout_seconds":120})", nullptr},
      {R"(["p","Gemini",120])", nullptr},
      {R"({"timeout_seconds":1,"mode":{"Custom":""},"extra":[1],"prompt":"p"})", nullptr},
      {R"({"prompt":"p","mode":{"ChatGPT":null},"timeout_seconds":0})", nullptr},
      {R"(["p","Gemini"])",
       "invalid length 2, expected struct SmartClipboardRequest with 3 elements"},
      {R"([])", "invalid length 0, expected struct SmartClipboardRequest with 3 elements"},
      {R"(["p","Gemini",1,2])", "invalid length 4, expected fewer elements in array"},
      {R"(["p",5])", "invalid type: integer `5`, expected string or map"},
      {R"("text")", "invalid type: string \"text\", expected struct SmartClipboardRequest"},
      {R"(null)", "invalid type: null, expected struct SmartClipboardRequest"},
      {R"({"prompt":"p","mode":"Gemini"})", "missing field `timeout_seconds`"},
      {R"({"timeout_seconds":1})", "missing field `prompt`"},
      {R"({"prompt":"p","timeout_seconds":1})", "missing field `mode`"},
      {R"({"prompt":"p","mode":"Gemini","timeout_seconds":60.0})",
       "invalid type: floating point `60.0`, expected u64"},
      {R"({"prompt":"p","mode":"Gemini","timeout_seconds":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"prompt":"p","mode":"Gemini","timeout_seconds":"60"})",
       "invalid type: string \"60\", expected u64"},
      {R"({"prompt":"p","mode":"Gemini","timeout_seconds":18446744073709551615})", nullptr},
      {R"({"prompt":true,"mode":"Gemini","timeout_seconds":1})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"prompt":"p","mode":"Custom","timeout_seconds":1})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"prompt":"p","mode":{"Disabled":1},"timeout_seconds":1})",
       "invalid type: integer `1`, expected unit"},
      {R"({"prompt":"p","mode":{},"timeout_seconds":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"prompt":"p","mode":{"Gemini":null,"ChatGPT":null},"timeout_seconds":1})",
       "invalid value: map, expected map with a single key"},
      {R"({"prompt":"p","mode":"chatgpt","timeout_seconds":1})",
       "unknown variant `chatgpt`, expected one of `Disabled`, `ChatGPT`, `Gemini`, `Custom`"},
      {R"({"prompt":"p","mode":{"custom":"x"},"timeout_seconds":1})",
       "unknown variant `custom`, expected one of `Disabled`, `ChatGPT`, `Gemini`, `Custom`"},
      {R"({"prompt":"p","mode":{"Custom":7},"timeout_seconds":1})",
       "invalid type: integer `7`, expected a string"},
      {R"({"prompt":"p","mode":[],"timeout_seconds":1})",
       "invalid type: sequence, expected string or map"},
      // Document order: the first bad field is reported, whichever it is.
      {R"({"timeout_seconds":-1,"prompt":5})", "invalid value: integer `-1`, expected u64"},
      {R"({"prompt":5,"timeout_seconds":-1})", "invalid type: integer `5`, expected a string"},
      {R"({"mode":"x","prompt":5})",
       "unknown variant `x`, expected one of `Disabled`, `ChatGPT`, `Gemini`, `Custom`"},
      {R"([5,"x",-1])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = assist::decode_smart_clipboard_request(Json::parse(c.json));
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.reason);
    }
  }
  auto array = assist::decode_smart_clipboard_request(Json::parse(R"(["p","Gemini",120])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->prompt, "p");
  EXPECT_EQ(array->mode.kind, nl::ClipboardMode::Kind::Gemini);
  EXPECT_EQ(array->timeout_seconds, 120u);
}

// A bad request is answered with the argument error and touches neither clipboard nor notice.
TEST(SmartClipboardSend, ABadRequestDoesNothing) {
  Send s;
  auto r = s.run(Json::parse(R"({"prompt":"p","mode":"Custom","timeout_seconds":1})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), arg_error("invalid type: unit variant, expected newtype variant"));
  EXPECT_TRUE(s.clipboard.writes.empty());
  EXPECT_TRUE(s.notifier.notices.empty());
}

TEST(SmartClipboardSend, AnswerAcceptedOnlyPastBaselinePromptAndThreshold) {
  const std::string prompt(63, 'q');  // threshold 21
  Send s;
  s.clipboard.reads = {"old text that was there before",  // baseline
                       std::nullopt,                      // a failed read is the empty text
                       "old text that was there before",  // the baseline again
                       prompt,                            // the prompt itself
                       std::string(20, 'a'),              // below the threshold
                       std::string(21, 'b')};             // exactly the threshold
  auto r = s.run(request(prompt, Json{{"Custom", "Claude web"}}, 60));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(), R"({"response":")" + std::string(21, 'b') + R"(","elapsed_seconds":2})");
  EXPECT_EQ(s.clipboard.writes, std::vector<std::string>{prompt});
  ASSERT_EQ(s.notifier.notices.size(), 1u);
  EXPECT_EQ(s.notifier.notices[0].first, "norvu: prompt 복사됨");
  EXPECT_EQ(s.notifier.notices[0].second,
            "Cmd+V (또는 Ctrl+V) 로 Claude web에 붙여넣고, 결과를 받으면 norvu 가 자동으로 "
            "회수합니다.");
  // One baseline read at once, then one read after each 500 ms sleep.
  EXPECT_EQ(s.clipboard.read_at_ms, (std::vector<long long>{0, 500, 1000, 1500, 2000, 2500}));
}

TEST(SmartClipboardSend, ThresholdIsAThirdOfThePromptsBytesAndAtLeastTwenty) {
  struct Case {
    std::string prompt;
    std::size_t threshold;
  };
  std::string hangul;
  for (int i = 0; i < 30; ++i) hangul += "가";  // 90 bytes
  for (const Case& c : {Case{std::string(62, 'x'), 20}, Case{std::string(63, 'x'), 21},
                        Case{hangul, 30}, Case{"", 20}}) {
    SCOPED_TRACE(c.prompt.size());
    Send s;
    s.clipboard.reads = {"", std::string(c.threshold - 1, 'a'), std::string(c.threshold, 'b')};
    auto r = s.run(request(c.prompt, "ChatGPT", 10));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["response"], std::string(c.threshold, 'b'));
  }
}

TEST(SmartClipboardSend, TimeOutMessageCarriesWholeMinutesAndTheTarget) {
  struct Case {
    uint64_t timeout;
    Json mode;
    std::string text;
    std::size_t reads;  // baseline included
  };
  const Case cases[] = {
      {0, "Gemini",
       "Timeout: 0분 안에 결과를 받지 못했습니다. Gemini 에서 결과를 복사했는지 확인해주세요.", 1},
      {59, "ChatGPT",
       "Timeout: 0분 안에 결과를 받지 못했습니다. ChatGPT 에서 결과를 복사했는지 확인해주세요.",
       1 + 118},
      {90, Json{{"Custom", ""}},
       "Timeout: 1분 안에 결과를 받지 못했습니다.  에서 결과를 복사했는지 확인해주세요.", 1 + 180},
      {600, "Gemini",
       "Timeout: 10분 안에 결과를 받지 못했습니다. Gemini 에서 결과를 복사했는지 확인해주세요.",
       1 + 1200},
      // A page sets the wait at will; an hour is the most a send holds its thread.
      {3601, "Gemini",
       "Timeout: 60분 안에 결과를 받지 못했습니다. Gemini 에서 결과를 복사했는지 확인해주세요.",
       1 + 7200},
      {18446744073709551615u, "Gemini",
       "Timeout: 60분 안에 결과를 받지 못했습니다. Gemini 에서 결과를 복사했는지 확인해주세요.",
       1 + 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    Send s;
    s.clipboard.reads = {std::nullopt};  // every read fails: still a time-out, never an error
    auto r = s.run(request("prompt", c.mode, c.timeout));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(s.clipboard.read_at_ms.size(), c.reads);
    EXPECT_EQ(s.clipboard.writes, std::vector<std::string>{"prompt"});
    EXPECT_EQ(s.notifier.notices.size(), 1u);
  }
}

// The deadline is tested before each sleep only: an answer read right after the last sleep crossed
// it is still taken, with the whole seconds as measured then.
class SlowClock : public norvu_test::FakeClock {
 public:
  void sleep(std::chrono::milliseconds d) override { elapsed_ms += d.count() + 700; }
};

TEST(SmartClipboardSend, AnAnswerReadAfterTheDeadlinePassedInTheLastSleepIsTaken) {
  SlowClock clock;
  ScriptedClipboard clipboard;
  RecordingNotifier notifier;
  clipboard.reads = {"", "", std::string(30, 'z')};
  assist::SendSetup setup{&clipboard, &notifier, &clock};
  auto r = assist::smart_clipboard_send_with(setup, request("p", "Gemini", 2));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["elapsed_seconds"], 2);  // 2400 ms: the deadline passed during the second sleep
}

TEST(SmartClipboardSend, FailuresGiveTheirTextsAndDisabledLeavesTheClipboardAlone) {
  {
    Send s;
    s.clipboard.text = "the user's own text";
    auto r = s.run(request("prompt", "Disabled", 60));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Smart Clipboard 비활성 모드");
    EXPECT_TRUE(s.clipboard.writes.empty());
    EXPECT_EQ(s.clipboard.text, "the user's own text");
    EXPECT_TRUE(s.notifier.notices.empty());
  }
  {
    Send s;
    s.clipboard.write_error = "no display";
    auto r = s.run(request("prompt", "Gemini", 60));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Clipboard write 실패: no display");
    EXPECT_TRUE(s.notifier.notices.empty());
  }
  {
    Send s;
    s.notifier.error = "no notification service";
    auto r = s.run(request("prompt", "Gemini", 60));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Notification 실패: no notification service");
    EXPECT_EQ(s.clipboard.text, "prompt");
    EXPECT_TRUE(s.clipboard.read_at_ms.empty());
  }
}

// The stored mode plays no part in a send.
TEST(SmartClipboardSend, TheStoredModeHasNoEffect) {
  norvu_test::FakeApp app;
  ASSERT_TRUE(assist::smart_clipboard_set_mode(app.app, "ChatGPT").ok());
  Send s;
  auto r = s.run(request("prompt", "Disabled", 60));
  EXPECT_EQ(r.error(), "Smart Clipboard 비활성 모드");
}

// A clipboard whose reads by one thread (the send that waits) stop at a gate until the test opens
// it; every other read passes. Reads give what the clipboard holds then.
class GatedClipboard : public ScriptedClipboard {
 public:
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::thread::id gated;
  int waiting_reads = 0;  // reads of the gated thread that reached the gate
  bool open = false;
  Result<std::string> read_text() override {
    {
      std::unique_lock l(gate_mu);
      if (std::this_thread::get_id() == gated) {
        ++waiting_reads;
        gate_cv.notify_all();
        // The baseline passes; the first poll waits for the test.
        if (waiting_reads > 1) gate_cv.wait(l, [&] { return open; });
      }
    }
    std::lock_guard l(mu);
    return text;
  }
  void wait_for_poll() {
    std::unique_lock l(gate_mu);
    gate_cv.wait(l, [&] { return waiting_reads > 1; });
  }
  void open_gate() {
    std::lock_guard l(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
};

// A send left waiting (its page reloaded or gone) never blocks the next one: the later send takes
// its place, and the one it replaced answers so, without taking the newer prompt as its answer.
TEST(SmartClipboardSend, ALaterSendReplacesTheWaitingOne) {
  norvu_test::FakeClock clock;
  GatedClipboard clipboard;
  RecordingNotifier notifier;
  assist::SendSetup setup{&clipboard, &notifier, &clock};
  const std::string first_prompt = "the first prompt, long enough to pass as an answer";
  const std::string second_prompt = "the second prompt, long enough to pass as an answer";
  std::optional<Result<Json>> first;
  std::thread t([&] {
    {
      std::lock_guard l(clipboard.gate_mu);
      clipboard.gated = std::this_thread::get_id();
    }
    first.emplace(assist::smart_clipboard_send_with(setup, request(first_prompt, "Gemini", 3600)));
  });
  clipboard.wait_for_poll();
  // The newer send goes ahead at once: its prompt is written and its notice shown.
  auto second = assist::smart_clipboard_send_with(setup, request(second_prompt, "ChatGPT", 0));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(
      second.error(),
      "Timeout: 0분 안에 결과를 받지 못했습니다. ChatGPT 에서 결과를 복사했는지 확인해주세요.");
  // The waiting send now reads the newer prompt, which must not become its answer.
  clipboard.open_gate();
  t.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok()) << first->value().dump();
  EXPECT_EQ(first->error(), "Smart Clipboard 전송이 새 요청으로 대체되었습니다");
  EXPECT_EQ(clipboard.writes, (std::vector<std::string>{first_prompt, second_prompt}));
  EXPECT_EQ(notifier.notices.size(), 2u);
}

// Choosing another assistant ends the send that waits for the old one.
TEST(SmartClipboardSend, ANewModeEndsTheWaitingSend) {
  norvu_test::FakeApp app;
  norvu_test::FakeClock clock;
  GatedClipboard clipboard;
  RecordingNotifier notifier;
  assist::SendSetup setup{&clipboard, &notifier, &clock};
  std::optional<Result<Json>> waiting;
  std::thread t([&] {
    {
      std::lock_guard l(clipboard.gate_mu);
      clipboard.gated = std::this_thread::get_id();
    }
    waiting.emplace(assist::smart_clipboard_send_with(setup, request("p", "Gemini", 3600)));
  });
  clipboard.wait_for_poll();
  {
    // Someone copies an answer-like text; the mode changes before the send looks at it.
    std::lock_guard l(clipboard.mu);
    clipboard.text = "an answer that would otherwise be taken";
  }
  ASSERT_TRUE(assist::smart_clipboard_set_mode(app.app, "ChatGPT").ok());
  clipboard.open_gate();
  t.join();
  ASSERT_TRUE(waiting.has_value());
  ASSERT_FALSE(waiting->ok());
  EXPECT_EQ(waiting->error(), "Smart Clipboard 전송이 새 요청으로 대체되었습니다");
}

// Through the command table: the request under its key, the application's clipboard and notices.
TEST(SmartClipboardSend, TheCommandReachesTheApplicationsServices) {
  norvu_test::FakeApp f;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Json>> reply;
  ASSERT_TRUE(nl::invoke_handler(
      f.app, "smart_clipboard_send",
      {{"request", {{"prompt", "the prompt"}, {"mode", "Gemini"}, {"timeout_seconds", 0}}}},
      [&](Result<Json> r) {
        std::lock_guard l(mu);
        reply.emplace(std::move(r));
        cv.notify_all();
      }));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return reply.has_value(); }));
  EXPECT_EQ(
      reply->error(),
      "Timeout: 0분 안에 결과를 받지 못했습니다. Gemini 에서 결과를 복사했는지 확인해주세요.");
  std::lock_guard shell(f.shell.mu);
  EXPECT_EQ(f.shell.clipboard_text, "the prompt");
  EXPECT_EQ(f.shell.notices.size(), 1u);
}

// Replies of commands run through the table, gathered as they come.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<Json>> got;
  nl::Reply reply() {
    return [this](Result<Json> r) {
      std::lock_guard l(mu);
      got.push_back(std::move(r));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
};

// The arguments' text as a page writes it, through the command table with the page's key order.
bool invoke_text(norvu_test::FakeApp& f, const std::string& command, const std::string& args_text,
                 nl::Reply reply) {
  auto args = nl::parse_json(args_text);
  EXPECT_TRUE(args.ok()) << args_text;
  return nl::invoke_handler(f.app, command, *args, std::move(reply), [&](std::string_view key) {
    return nl::object_keys_in_order(args_text, {key});
  });
}

// With several bad fields, the one the page wrote first is named, not the first in sorted order.
TEST(SmartClipboardSend, TheCommandNamesTheFirstProblemInThePagesText) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"request":{"timeout_seconds":"x","prompt":5,"mode":"Nope"}})",
       "invalid type: string \"x\", expected u64"},
      {R"({"request":{"timeout_seconds":1.5,"mode":"Nope","prompt":5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"request":{"prompt":5,"mode":"Nope","timeout_seconds":-1}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"request":{"zz":[1],"timeout_seconds":-1,"mode":{"Gemini":1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"request":{"prompt":"p","timeout_seconds":"x","mode":"Nope"}})",
       "invalid type: string \"x\", expected u64"},
      // Every present field is read before a missing one is named.
      {R"({"request":{"timeout_seconds":1,"mode":"Custom"}})",
       "invalid type: unit variant, expected newtype variant"},
  };
  norvu_test::FakeApp f;
  for (const auto& [text, reason] : rows) {
    SCOPED_TRACE(text);
    Replies r;
    ASSERT_TRUE(invoke_text(f, "smart_clipboard_send", text, r.reply()));
    ASSERT_TRUE(r.wait_for(1));
    ASSERT_FALSE(r.got[0].ok());
    EXPECT_EQ(r.got[0].error(), arg_error(reason));
  }
  std::lock_guard shell(f.shell.mu);
  EXPECT_TRUE(f.shell.notices.empty()) << "no bad request got as far as a notice";
}

// A page that sent and was then reloaded never collects its answer; its next send, through the
// table with the real clock, is not held up by the one it left behind.
TEST(SmartClipboardSend, ASendAbandonedByAReloadDoesNotBlockTheNext) {
  norvu_test::FakeApp f;
  Replies abandoned;
  ASSERT_TRUE(invoke_text(
      f, "smart_clipboard_send",
      R"({"request":{"prompt":"before the reload","mode":"Gemini","timeout_seconds":3600}})",
      abandoned.reply()));
  ASSERT_TRUE(norvu_test::poll_until(
      [&] {
        std::lock_guard shell(f.shell.mu);
        return f.shell.notices.size() == 1;
      },
      std::chrono::seconds(10)));
  Replies next;
  ASSERT_TRUE(invoke_text(
      f, "smart_clipboard_send",
      R"({"request":{"prompt":"after the reload","mode":"Gemini","timeout_seconds":0}})",
      next.reply()));
  ASSERT_TRUE(next.wait_for(1));
  EXPECT_EQ(
      next.got[0].error(),
      "Timeout: 0분 안에 결과를 받지 못했습니다. Gemini 에서 결과를 복사했는지 확인해주세요.");
  ASSERT_TRUE(abandoned.wait_for(1)) << "the abandoned send still waits";
  EXPECT_EQ(abandoned.got[0].error(), "Smart Clipboard 전송이 새 요청으로 대체되었습니다");
  std::lock_guard shell(f.shell.mu);
  EXPECT_EQ(f.shell.clipboard_text, "after the reload");
  EXPECT_EQ(f.shell.notices.size(), 2u);
}

TEST(SmartClipboardMode, GetAndSetThroughTheState) {
  norvu_test::FakeApp app;
  EXPECT_EQ(*assist::smart_clipboard_get_mode(app.app), Json("Disabled"));
  struct Case {
    Json set;
    Json got;
  };
  const Case cases[] = {
      {Json{{"Custom", "내 도우미"}}, Json{{"Custom", "내 도우미"}}},
      {Json{{"Disabled", nullptr}}, Json("Disabled")},
      {Json("Gemini"), Json("Gemini")},
      {Json{{"ChatGPT", nullptr}}, Json("ChatGPT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.dump());
    ASSERT_TRUE(assist::smart_clipboard_set_mode(app.app, c.set).ok());
    EXPECT_EQ(*assist::smart_clipboard_get_mode(app.app), c.got);
  }
  EXPECT_EQ(assist::clipboard_mode_json({nl::ClipboardMode::Kind::Custom, "a\"b"}).dump(),
            R"({"Custom":"a\"b"})");
  // A refused mode leaves the stored one as it was.
  auto bad = assist::smart_clipboard_set_mode(app.app, "Custom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid args `mode` for command `smart_clipboard_set_mode`: invalid type: unit "
            "variant, expected newtype variant");
  auto wrong_case = assist::smart_clipboard_set_mode(app.app, "gemini");
  EXPECT_FALSE(wrong_case.ok());
  EXPECT_EQ(*assist::smart_clipboard_get_mode(app.app), Json("ChatGPT"));
}

}  // namespace
