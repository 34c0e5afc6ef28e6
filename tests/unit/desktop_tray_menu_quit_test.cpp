/*
 * Checks the tray's localized texts, how its menu and icon events reach the windows, and the quit
 * flow. The label tests set LANG through a scoped Locale guard and compare tray_labels,
 * system_manager_label and quit_question against expected strings. The tray tests build the menu
 * on a FakeApp and drive its on_menu and on_icon callbacks against the fake shell's windows. The
 * quit tests record the engine's count and stop calls and the shell's exit in one sequence. That
 * lets each case check that stopping comes before exit and that a cancelled question leaves the
 * engine untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray.h"
#include "support/fake_shell.h"

namespace {

using norvu_lib::EngineOps;
using norvu_lib::sidecar::JobsCount;

// Shared accessor for the real OS helper's environment; Locale writes the locale variables through
// it.
norvu_lib::platform::Environment& env() {
  return *norvu_test::real_os().env;
}

// The preferred languages come from the locale variables, as on a real desktop.
struct Locale {
  // LANGUAGE, LC_ALL and LC_MESSAGES are cleared first because they override LANG in the usual
  // locale lookup, so only the row's LANG decides.
  explicit Locale(const std::string& lang) {
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env().unset(v);
    env().set("LANG", lang);
  }
  // Only LANG is removed on destruction; the other three variables stay cleared.
  ~Locale() { env().unset("LANG"); }
};

// Each row gives a LANG value, the four expected labels and whether the quit question is asked in
// Korean. The "C" and empty rows show the English fallback.
TEST(TrayTexts, LanguageRowsAndQuitQuestionLanguage) {
  struct Row {
    std::string lang;
    std::string open, gallery, system, quit;
    bool korean_question;
  };
  const Row rows[] = {
      {"de-DE", "norvu öffnen", "norvu Galerie", "Systemverwaltung", "Beenden", false},
      {"ko_KR.UTF-8", "norvu 열기", "norvu 갤러리", "시스템 관리", "종료", true},
      {"kok-IN", "Open norvu", "norvu Gallery", "System Manager", "Quit", true},
      {"ja-JP", "norvu を開く", "norvu ギャラリー", "システム管理", "終了", false},
      {"zh_TW.UTF-8", "打开 norvu", "norvu 画廊", "系统管理", "退出", false},
      {"pt_BR", "Abrir norvu", "Galeria norvu", "Gerenciamento do sistema", "Sair", false},
      {"es_ES", "Abrir norvu", "Galería norvu", "Gestión del sistema", "Salir", false},
      {"fr_FR", "Ouvrir norvu", "Galerie norvu", "Gestion du système", "Quitter", false},
      {"it-IT", "Open norvu", "norvu Gallery", "System Manager", "Quit", false},
      {"C", "Open norvu", "norvu Gallery", "System Manager", "Quit", false},
      {"", "Open norvu", "norvu Gallery", "System Manager", "Quit", false},
  };
  // SCOPED_TRACE tags a failure with the row's language, and the Locale guard resets LANG at the
  // end of each iteration.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lang);
    Locale locale(r.lang);
    auto& info = *norvu_test::real_os().info;
    auto labels = norvu_lib::tray_labels(info);
    EXPECT_EQ(labels.open, r.open);
    EXPECT_EQ(labels.gallery, r.gallery);
    // The gallery window title reuses the gallery menu text.
    EXPECT_EQ(labels.gallery_title, r.gallery);
    EXPECT_EQ(labels.quit, r.quit);
    EXPECT_EQ(norvu_lib::system_manager_label(info), r.system);
    // The Korean question is judged from the preferred UI languages apart from the labels: the
    // kok-IN row expects English labels but a Korean question.
    EXPECT_EQ(norvu_lib::quit_question_in_korean(info.preferred_ui_languages()), r.korean_question);
  }
}

TEST(TrayTexts, QuitQuestionTexts) {
  JobsCount three{JobsCount::Kind::Count, 3};
  auto en = norvu_lib::quit_question(three, {"en-US"});
  EXPECT_EQ(en.title, "Quit norvu");
  EXPECT_EQ(en.message,
            "3 background job(s) are running.\nQuitting stops them; files being written will be "
            "incomplete.");
  EXPECT_EQ(en.ok_label, "Quit");
  EXPECT_EQ(en.cancel_label, "Cancel");
  auto ko = norvu_lib::quit_question(three, {"ko-KR"});
  EXPECT_EQ(ko.title, "norvu 종료");
  EXPECT_EQ(ko.message,
            "백그라운드 작업 3개가 진행 중입니다.\n종료하면 중단되고, 받던 파일은 완성되지 "
            "않습니다.");
  EXPECT_EQ(ko.ok_label, "종료");
  EXPECT_EQ(ko.cancel_label, "취소");
  // An answer without a count must not claim a number.
  auto unknown = norvu_lib::quit_question({JobsCount::Kind::Unreadable, 0}, {"en-US"});
  // The Unreadable answer carries 0, so finding no '0' in the message shows the value is not
  // printed.
  EXPECT_EQ(unknown.message.find('0'), std::string::npos);
  EXPECT_NE(unknown.message.find("some may be"), std::string::npos);
}

TEST(Tray, BuiltWithFiveEntriesTooltipAndIcon) {
  Locale locale("de_DE.UTF-8");
  norvu_test::FakeApp f{norvu_test::real_os()};
  f.context.default_icon = {2, 1, std::vector<uint8_t>(8, 0xFF)};
  ASSERT_TRUE(norvu_lib::build_tray(f.app).ok());
  ASSERT_TRUE(f.shell.tray.has_value());
  const auto& spec = *f.shell.tray;
  EXPECT_EQ(spec.tooltip, "norvu");
  EXPECT_EQ(spec.icon.width, 2u);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : spec.items) items.emplace_back(i.id, i.text);
  // The separator shows up as an entry with empty id and text, between system and quit.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"show", "norvu öffnen"},
                                                                     {"gallery", "norvu Galerie"},
                                                                     {"system", "Systemverwaltung"},
                                                                     {"", ""},
                                                                     {"quit", "Beenden"}}));

  // Menu choices and icon clicks reach the windows.
  f.shell.add_window("main", false);
  // An unknown menu id is ignored: main stays hidden.
  spec.on_menu("nothing-such");
  EXPECT_FALSE(f.shell.windows["main"].visible);
  spec.on_icon({norvu_lib::platform::TrayIconEvent::Kind::Click,
                norvu_lib::platform::MouseButton::Right,
                norvu_lib::platform::ButtonState::Released});
  spec.on_icon({norvu_lib::platform::TrayIconEvent::Kind::DoubleClick,
                norvu_lib::platform::MouseButton::Left,
                norvu_lib::platform::ButtonState::Released});
  spec.on_icon({norvu_lib::platform::TrayIconEvent::Kind::Click,
                norvu_lib::platform::MouseButton::Left, norvu_lib::platform::ButtonState::Pressed});
  // A right click, a left double-click and a left press all leave main hidden; only the released
  // left click below shows it.
  EXPECT_FALSE(f.shell.windows["main"].visible);
  spec.on_icon({norvu_lib::platform::TrayIconEvent::Kind::Click,
                norvu_lib::platform::MouseButton::Left,
                norvu_lib::platform::ButtonState::Released});
  EXPECT_TRUE(f.shell.windows["main"].visible);
  (void)f.shell.hide("main");
  spec.on_menu("show");
  EXPECT_TRUE(f.shell.windows["main"].visible);
  spec.on_menu("system");
  // The system entry opens no window of its own; it emits one open-in-main event.
  EXPECT_EQ(f.shell.events_named("open-in-main").size(), 1u);
  f.state.sidecar_port.set(8555);
  spec.on_menu("gallery");
  // With the sidecar port set, the gallery entry creates a window named gallery.
  EXPECT_TRUE(f.shell.window_exists("gallery"));
}

// An empty default icon fails build_tray before any tray reaches the shell. With a valid icon, the
// shell's tray error text comes back as the status error.
TEST(Tray, FailuresEndTheSetupStep) {
  norvu_test::FakeApp f;
  f.context.default_icon = {};
  EXPECT_FALSE(norvu_lib::build_tray(f.app).ok());
  EXPECT_FALSE(f.shell.tray.has_value());
  f.context.default_icon = {1, 1, {1, 2, 3, 4}};
  f.shell.tray_error = "no tray";
  auto s = norvu_lib::build_tray(f.app);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no tray");
}

// Records the engine calls and the exit in one sequence, so the order between them shows.
struct Engine {
  // Guards calls and jobs, since confirmations can run on other threads.
  std::mutex mu;
  JobsCount jobs;
  std::vector<std::string> calls;
  void record(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
  }
  EngineOps ops() {
    // record releases mu before the second lock_guard takes it, which matters because std::mutex
    // is not recursive.
    return {[this] {
              record("count");
              std::lock_guard l(mu);
              return jobs;
            },
            [this] { record("stop"); }};
  }
  // The shell's exit goes into the same sequence.
  void watch_exit(norvu_test::FakeShell& shell) {
    shell.on_exit = [this](int code) { record("exit " + std::to_string(code)); };
  }
};

// SetUp hooks the fixture shell's exit before any quit() call.
struct QuitCase : ::testing::Test {
  Locale locale{"en_US.UTF-8"};
  norvu_test::FakeApp f{norvu_test::real_os()};
  Engine engine;
  void SetUp() override { engine.watch_exit(f.shell); }
  // Sends the tray's quit menu id with the recording engine ops.
  void quit() { norvu_lib::handle_tray_menu_event(f.app, "quit", engine.ops()); }
};

TEST_F(QuitCase, NoJobsOrNoEngineQuitsWithoutAsking) {
  // A zero count and an unreachable engine both mean there is nothing to lose.
  for (JobsCount jobs :
       {JobsCount{JobsCount::Kind::Count, 0}, JobsCount{JobsCount::Kind::Unreachable, 0}}) {
    // A fresh FakeApp for each case keeps exits and confirms from carrying over; the engine is
    // hooked to its shell.
    norvu_test::FakeApp app;
    engine.calls.clear();
    engine.jobs = jobs;
    engine.watch_exit(app.shell);
    norvu_lib::handle_tray_menu_event(app.app, "quit", engine.ops());
    // The engine is stopped before the process is asked to end, never after.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"count", "stop", "exit 0"}));
    EXPECT_TRUE(app.shell.confirms.empty());
  }
}

TEST_F(QuitCase, RunningJobsAskFirstCancelKeepsEverything) {
  engine.jobs = {JobsCount::Kind::Count, 3};
  quit();
  ASSERT_EQ(f.shell.confirms.size(), 1u);
  // The first 34 characters run through the newline and the Q of "Quitting".
  EXPECT_EQ(f.shell.confirms[0].message.substr(0, 34), "3 background job(s) are running.\nQ");
  EXPECT_EQ(engine.calls, std::vector<std::string>{"count"});
  // pending_confirm is the dialog's answer callback; false cancels, so no stop and no exit follow.
  f.shell.pending_confirm(false);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"count"});
  EXPECT_FALSE(f.shell.exit_code.has_value());
}

TEST_F(QuitCase, ConfirmFromTheDialogThreadStopsThenExits) {
  engine.jobs = {JobsCount::Kind::Count, 3};
  quit();
  ASSERT_TRUE(f.shell.pending_confirm);
  // The answer comes from another thread, as a dialog's would, and the stop-then-exit order still
  // holds.
  std::thread dialog_thread([&] { f.shell.pending_confirm(true); });
  dialog_thread.join();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"count", "stop", "exit 0"}));
}

// An unreadable count asks like running jobs and stops nothing yet.
TEST_F(QuitCase, UnreadableCountAsksAsIfJobsRun) {
  engine.jobs = {JobsCount::Kind::Unreadable, 0};
  quit();
  ASSERT_EQ(f.shell.confirms.size(), 1u);
  EXPECT_EQ(engine.calls, std::vector<std::string>{"count"});
  EXPECT_FALSE(f.shell.exit_code.has_value());
}

// Each quit request counts and asks on its own; both answers confirmed at once still give a single
// stop and a single exit.
TEST_F(QuitCase, TwoQuestionsBothConfirmedStopAndExitOnce) {
  engine.jobs = {JobsCount::Kind::Count, 2};
  quit();
  auto first = f.shell.pending_confirm;
  quit();
  auto second = f.shell.pending_confirm;
  EXPECT_EQ(f.shell.confirms.size(), 2u);
  std::thread a([&] { first(true); });
  std::thread b([&] { second(true); });
  a.join();
  b.join();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"count", "count", "stop", "exit 0"}));
}

}  // namespace
