// The smart clipboard over the real GTK clipboard and libnotify: another program copies the answer
// while it holds the focus, and the notices go to a fake notification service on a private bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "assist/assist.h"
#include "gtk_test_util.h"
#include "support/fake_notifications.h"

namespace norvu_test {
namespace {

namespace assist = norvu_lib::assist;
using norvu_lib::Json;
using norvu_lib::Result;
using norvu_lib::Status;

Json request_json(const std::string& prompt, Json mode, uint64_t timeout) {
  return Json{{"prompt", prompt}, {"mode", std::move(mode)}, {"timeout_seconds", timeout}};
}

// Another program that owns the clipboard with this text until it is dropped.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::string& text) {
    const auto out = dir_.path() / "out";
    const char* display = ::getenv("DISPLAY");
    child_ = Child({NORVU_CLIPBOARD_OWNER, text},
                   build_env({{"PATH", "/usr/bin:/bin"},
                              {"DISPLAY", display ? display : ""},
                              {"HOME", dir_.path().string()}},
                             {}),
                   dir_.path(), out, dir_.path() / "err");
    owned_ = poll_until([&] { return read_file(out).find("owned") != std::string::npos; }, 10s);
  }
  bool owned() const { return owned_; }

 private:
  ScratchDir dir_{"norvu-clip"};
  Child child_;
  bool owned_ = false;
};

class SmartClipboardOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before anything in this process reaches the session bus: libnotify keeps its connection.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", notices_.address().c_str(), 1);
  }

  // Runs one send on a worker while the shell's loop runs; between starting it and its end, act()
  // is called once on the watcher's thread, the given delay after the send's notice was seen (the
  // send counts its time from before its notice, however long a loaded machine takes to get there).
  Result<Json> send(gtk::GtkShell& shell, const Json& request,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                    std::function<void()> act = nullptr, bool with_window = false) {
    std::optional<Result<Json>> reply;
    std::mutex mu;
    std::thread worker;
    std::optional<Clock::time_point> noticed;
    bool acted = false;
    const bool done = run_shell(
        shell,
        [&]() -> Status {
          // Our own window, which the other program's window then takes the focus from.
          if (with_window) {
            if (auto st = shell.create_window(window_def("main", "about:blank")); !st) return st;
          }
          worker = std::thread([&] {
            assist::SendSetup setup;
            setup.clipboard = &shell;
            setup.notifications = &shell;
            setup.clock = &norvu_lib::platform::real_clock();
            auto r = assist::smart_clipboard_send_with(setup, request);
            std::lock_guard l(mu);
            reply.emplace(std::move(r));
          });
          return {};
        },
        [&] {
          if (act && !acted && !noticed && !notices_.notices().empty()) noticed = Clock::now();
          if (act && !acted && noticed && Clock::now() - *noticed >= delay) {
            acted = true;
            act();
          }
          std::lock_guard l(mu);
          return reply.has_value();
        },
        std::chrono::seconds(60));
    worker.join();
    EXPECT_TRUE(done);
    return *reply;
  }

  FakeNotifications notices_;
};

TEST_F(SmartClipboardOnTheDesktop, AnAnswerCopiedInAnotherProgramComesBackWithWholeSeconds) {
  REQUIRE_DISPLAY();
  const std::string old_text = "what the user had copied before the send, long enough";
  const std::string prompt = "Summarise the attached notes in three short bullet points, please.";
  const std::string answer = "- first point\n- second point\n- third point, 한국어 too";
  ClipboardOwner before(old_text);
  ASSERT_TRUE(before.owned());
  gtk::Options options;
  options.product_name = "norvu";
  gtk::GtkShell shell(options);
  std::unique_ptr<ClipboardOwner> copier;
  const auto began = Clock::now();
  auto r = send(
      shell, request_json(prompt, "ChatGPT", 30), std::chrono::milliseconds(2200),
      [&] { copier = std::make_unique<ClipboardOwner>(answer); }, true);
  const auto took = std::chrono::ceil<std::chrono::seconds>(Clock::now() - began);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["response"], answer);
  ASSERT_TRUE((*r)["elapsed_seconds"].is_number_unsigned());
  // Whole seconds: at least the 2.2 s before the answer was copied, at most what the whole send
  // took as the test saw it (milliseconds would be thousands).
  EXPECT_GE((*r)["elapsed_seconds"].get<uint64_t>(), 2u);
  EXPECT_LE((*r)["elapsed_seconds"].get<uint64_t>(), static_cast<uint64_t>(took.count()));
  auto seen = notices_.notices();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].summary, "norvu: prompt 복사됨");
  EXPECT_EQ(seen[0].body,
            "Cmd+V (또는 Ctrl+V) 로 ChatGPT에 붙여넣고, 결과를 받으면 norvu 가 자동으로 "
            "회수합니다.");
}

TEST_F(SmartClipboardOnTheDesktop, TimeOutDisabledAndARefusedNotice) {
  REQUIRE_DISPLAY();
  const std::string old_text = "the user's own clipboard text";
  ClipboardOwner before(old_text);
  ASSERT_TRUE(before.owned());
  gtk::Options options;
  options.product_name = "norvu";
  {
    gtk::GtkShell shell(options);
    auto r = send(shell, request_json("a prompt nobody answers", "Disabled", 1));
    EXPECT_EQ(r.error(), "Smart Clipboard 비활성 모드");
    EXPECT_TRUE(notices_.notices().empty());
  }
  {
    // Disabled left the user's text where it was.
    gtk::GtkShell shell(options);
    std::optional<Result<std::string>> text;
    run_shell(
        shell, [] { return Status{}; },
        [&] {
          text.emplace(shell.read_text());
          return true;
        });
    ASSERT_TRUE(text && text->ok());
    EXPECT_EQ(**text, old_text);
  }
  {
    gtk::GtkShell shell(options);
    auto r = send(shell, request_json("a prompt nobody answers", "Gemini", 1));
    EXPECT_EQ(r.error(),
              "Timeout: 0분 안에 결과를 받지 못했습니다. Gemini 에서 결과를 복사했는지 "
              "확인해주세요.");
    EXPECT_EQ(notices_.notices().size(), 1u);
  }
  {
    notices_.set_failing(true);
    gtk::GtkShell shell(options);
    auto r = send(shell, request_json("another prompt", Json{{"Custom", "Claude"}}, 5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Notification 실패: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("the test refuses notices"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace norvu_test
