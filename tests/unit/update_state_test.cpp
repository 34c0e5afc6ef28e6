// The update state as the pages see it: the status record and its key order, the snooze window,
// the cancel of a wait, the phase events; the manifest's product section, the language code and
// the ready notice with its texts.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "update_rig.h"

namespace norvu_test {
namespace {

using namespace std::chrono_literals;

// Each test builds a fresh UpdateRig, sets the manager's state directly through edit_state, calls
// one manager method and then reads snapshot(), update_status() or what the fake shell recorded as
// events and notices. The table tests run their rows in order on one rig, so each row's step acts
// on the state the rows before it left behind. The free functions for the manifest's product
// section, the language code, the texts, the overlay script and trimming are checked from tables
// without a rig. The strings are compared whole, so key order and exact wording are both part of
// each check.
TEST(UpdateStatus, AFreshProcessSaysIdleWithTheRunningVersionInKeyOrder) {
  UpdateRig r;
  // Comparing the dumped text rather than parsed JSON makes the key order part of what is checked.
  EXPECT_EQ(r.manager().update_status(r.app()).to_json().dump(),
            R"({"phase":"idle","version":null,"current":"2.2.5403","notes":null,)"
            R"("critical":false,"hidden":false})");
  EXPECT_TRUE(r.f.shell.events.empty()) << "the process start sends no event";
}

TEST(UpdateStatus, EveryPhaseChangeIsToldAlsoTheSameOneTwice) {
  UpdateRig r;
  auto& m = r.manager();
  // The same phase set twice still sends two events, so the pages hear of every call, not only of
  // changes.
  m.set_update_phase(r.app(), UpdatePhase::Ready);
  m.set_update_phase(r.app(), UpdatePhase::Ready);
  m.set_update_phase(r.app(), UpdatePhase::Applying);
  EXPECT_EQ(r.phases(), (std::vector<std::string>{"ready", "ready", "applying"}));
  for (const auto& e : r.f.shell.events_named("update-state")) EXPECT_EQ(e.target, "");
}

TEST(UpdateSnooze, HidesTheSnoozedVersionForADayAndNoOther) {
  UpdateRig r;
  auto& m = r.manager();
  // The signatures are over other bytes, which offer accepts because it only parses the manifest
  // and checks no file.
  const auto v5404 = r.offer("2.2.5404", r.kit.sign("x"));
  const auto v5500 = r.offer("2.2.5500", r.kit.sign("y"));
  m.edit_state([&](upd::UpdateState& s) { s.update = v5404; });
  m.update_snooze(r.app());
  struct Row {
    const char* what;
    std::function<void()> step;
    bool hidden;
  } rows[] = {
      {"right after the snooze", [] {}, true},
      {"one second short of a day", [&] { r.clock.advance(86399s); }, true},
      {"a day", [&] { r.clock.advance(1s); }, false},
      {"snoozed again", [&] { m.update_snooze(r.app()); }, true},
      {"another version offered", [&] { m.edit_state([&](auto& s) { s.update = v5500; }); }, false},
      {"the snoozed version forgotten and offered again",
       [&] {
         // The snoozed version is kept apart from the offered update: dropping the update and
         // offering 2.2.5404 again hides it once more.
         m.edit_state([&](auto& s) { s.update.reset(); });
         m.edit_state([&](auto& s) { s.update = v5404; });
       },
       true},
      {"the same version turned critical",
       [&] { m.edit_state([](auto& s) { s.critical = true; }); }, false},
  };
  for (const auto& row : rows) {
    row.step();
    EXPECT_EQ(m.update_status(r.app()).hidden, row.hidden) << row.what;
  }
}

TEST(UpdateSnooze, WithoutAnUpdateNothingIsStoredButThePagesAreToldWithACriticalOneNothing) {
  UpdateRig r;
  auto& m = r.manager();
  // With no update there is nothing to store, yet one "idle" event still goes out.
  m.update_snooze(r.app());
  EXPECT_FALSE(m.snapshot().snoozed.has_value());
  ASSERT_EQ(r.phases(), std::vector<std::string>{"idle"});

  m.edit_state([&](upd::UpdateState& s) {
    s.update = r.offer("2.2.5404", r.kit.sign("x"));
    s.critical = true;
  });
  m.update_snooze(r.app());
  EXPECT_FALSE(m.snapshot().snoozed.has_value());
  // The count stays at the one event from the first snooze.
  EXPECT_EQ(r.phases().size(), 1u) << "a critical update's snooze sends nothing";
}

TEST(UpdateCancelWait, OnlyAWaitTurnsBackToReady) {
  for (auto phase : {UpdatePhase::Idle, UpdatePhase::Downloading, UpdatePhase::Ready,
                     UpdatePhase::Applying, UpdatePhase::Waiting}) {
    UpdateRig r;
    auto& m = r.manager();
    m.edit_state([&](upd::UpdateState& s) { s.phase = phase; });
    m.update_cancel_wait(r.app());
    const bool was_waiting = phase == UpdatePhase::Waiting;
    // Only Waiting turns back to Ready and sends one "ready" event; every other phase is left as
    // it was, silently.
    EXPECT_EQ(m.snapshot().phase, was_waiting ? UpdatePhase::Ready : phase)
        << upd::phase_name(phase);
    EXPECT_EQ(r.phases(),
              was_waiting ? std::vector<std::string>{"ready"} : std::vector<std::string>{})
        << upd::phase_name(phase);
  }
}

TEST(ManifestExtras, OnlyTheBooleanTrueIsCritical) {
  // Only a JSON boolean true under the product's own key counts: a string, a number, a top-level
  // key or an array root all give false.
  const std::pair<Json, bool> rows[] = {
      {Json::parse(R"({"norvu":{"critical":true}})"), true},
      {Json::parse(R"({"norvu":{"critical":"true"}})"), false},
      {Json::parse(R"({"norvu":{"critical":1}})"), false},
      {Json::parse(R"({"norvu":{"critical":false}})"), false},
      {Json::parse(R"({"norvu":{}})"), false},
      {Json::parse(R"({"norvu":"critical"})"), false},
      {Json::parse(R"({"critical":true})"), false},
      {Json::parse(R"([{"norvu":{"critical":true}}])"), false},
  };
  for (const auto& [raw, critical] : rows) EXPECT_EQ(upd::is_critical_update(raw), critical) << raw;
}

// The rows show the fallback: the exact code, then English, then Korean; a non-string value is
// skipped, "zh" does not match "zh-tw", and notes outside the product section, or as a plain
// string, give nothing.
TEST(ManifestExtras, NotesInTheLanguageThenEnglishThenKorean) {
  struct Row {
    const char* raw;
    const char* code;
    std::optional<std::string> notes;
  } rows[] = {
      {R"({"norvu":{"notes":{"en":"A","ko":"B"}}})", "ko", "B"},
      {R"({"norvu":{"notes":{"en":"A","ko":"B"}}})", "en", "A"},
      {R"({"norvu":{"notes":{"en":"A","ko":"B"}}})", "ja", "A"},
      {R"({"norvu":{"notes":{"ko":"B"}}})", "ja", "B"},
      {R"({"norvu":{"notes":{"ja":5,"en":"A"}}})", "ja", "A"},
      {R"({"norvu":{"notes":{"":"E","en":"A"}}})", "", "E"},
      {R"({"norvu":{"notes":{"zh-tw":"T"}}})", "zh", std::nullopt},
      {R"({"norvu":{"notes":"A"},"notes":"own"})", "en", std::nullopt},
      {R"({"notes":"own"})", "en", std::nullopt},
      {R"({"norvu":{"notes":{"ja":null}}})", "ja", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(upd::notes_for_language(Json::parse(row.raw), row.code), row.notes)
        << row.raw << " " << row.code;
  }
}

TEST(ManifestExtras, TheLanguageCodeIsCutAtTheFirstHyphenOrUnderscore) {
  // The code is also lowercased ("EN" to "en"), and a tag that starts with a hyphen cuts down to
  // nothing.
  const std::pair<const char*, const char*> rows[] = {
      {"ko-KR", "ko"},      {"en-US", "en"}, {"pt_BR", "pt"}, {"EN", "en"},
      {"zh-Hant-TW", "zh"}, {"-x", ""},      {"", ""},
  };
  for (const auto& [tag, code] : rows) EXPECT_EQ(upd::language_code(tag), code) << tag;

  // ui_language_code takes the first of the rig's languages; the rig's lambda reads the list on
  // each call, so the change between calls takes effect.
  UpdateRig r;
  r.languages = {};
  EXPECT_EQ(r.manager().ui_language_code(r.f.app), "");
  r.languages = {"ja-JP", "en-US"};
  EXPECT_EQ(r.manager().ui_language_code(r.f.app), "ja");
}

TEST(ReadyNotice, ShownOncePerVersionAndOnlyWhileTheMainWindowIsHidden) {
  UpdateRig r;
  auto& m = r.manager();
  const std::string en = "norvu {} is ready. It will be applied the next time you start norvu.";
  auto body = [&](const std::string& v) {
    std::string b = en;
    // Replaces the first "{}" with the version, giving the expected English body.
    return b.replace(b.find("{}"), 2, v);
  };

  r.f.shell.windows["main"].visible = true;
  m.notify_update_ready(r.app(), "2.2.5404");
  // No notice while the main window is visible.
  EXPECT_TRUE(r.f.shell.notices.empty()) << "a visible window's pages hear of it themselves";

  r.f.shell.windows["main"].visible = false;
  // Four calls give three notices: the repeated 2.2.5404 is dropped, but 2.2.5404 after 2.2.5500
  // is shown again, so only the last version told is remembered.
  for (const char* v : {"2.2.5404", "2.2.5404", "2.2.5500", "2.2.5404"}) {
    m.notify_update_ready(r.app(), v);
  }
  using Notice = std::pair<std::string, std::string>;
  EXPECT_EQ(r.f.shell.notices, (std::vector<Notice>{{"norvu", body("2.2.5404")},
                                                    {"norvu", body("2.2.5500")},
                                                    {"norvu", body("2.2.5404")}}));

  // No main window, or a question that fails: not visible.
  r.f.shell.windows.erase("main");
  m.notify_update_ready(r.app(), "2.2.5600");
  r.f.shell.add_window("main", true);
  r.f.shell.fail_window_ops = true;
  m.notify_update_ready(r.app(), "2.2.5700");
  // A missing main window and a failing window question both count as hidden, so 2.2.5600 and
  // 2.2.5700 add two notices to the earlier three.
  EXPECT_EQ(r.f.shell.notices.size(), 5u);
}

TEST(ReadyNotice, AFailedNoticeIsNotRetriedForTheSameVersion) {
  UpdateRig r;
  r.f.shell.notify_error = "no notification service";
  r.manager().notify_update_ready(r.app(), "2.2.5404");
  r.f.shell.notify_error.reset();
  r.manager().notify_update_ready(r.app(), "2.2.5404");
  EXPECT_TRUE(r.f.shell.notices.empty());
  // The version is recorded even though the notice failed, which is why the second call shows
  // nothing.
  EXPECT_EQ(r.manager().snapshot().last_notified_version, "2.2.5404");
}

TEST(UpdateTexts, NoticeAndOverlayInKoreanJapaneseAndEnglish) {
  EXPECT_EQ(upd::ready_notice_body("ko", "2.2.5404"),
            "새 버전 2.2.5404 이 준비됐습니다. 다음에 norvu 를 켤 때 적용됩니다.");
  EXPECT_EQ(
      upd::ready_notice_body("ja", "2.2.5404"),
      "新しいバージョン 2.2.5404 の準備ができました。次に norvu を起動したときに適用されます。");
  // Any code without its own text, the empty one included, falls back to English.
  for (const char* code : {"en", "", "fr", "zh"}) {
    EXPECT_EQ(upd::ready_notice_body(code, "2.2.5404"),
              "norvu 2.2.5404 is ready. It will be applied the next time you start norvu.");
    EXPECT_EQ(upd::overlay_text(code, "2.2.5404"), "Updating norvu to 2.2.5404\u2026");
  }
  EXPECT_EQ(upd::overlay_text("ko", "2.2.5404"), "norvu 를 새 버전 2.2.5404 으로 바꾸는 중\u2026");
  EXPECT_EQ(upd::overlay_text("ja", "2.2.5404"),
            "norvu を新しいバージョン 2.2.5404 に更新しています\u2026");
}

TEST(UpdateTexts, TheOverlayCarriesItsTextAsOneStringLiteral) {
  EXPECT_EQ(upd::overlay_script("Updating norvu to 2.2.5404\u2026"),
            "(function(){var d=document.createElement('div');d.style.cssText='position:fixed;"
            "inset:0;z-index:99999;display:flex;align-items:center;justify-content:center;"
            "background:linear-gradient(135deg,#4f46e5,#7c3aed,#db2777);color:#fff;font:600 20px "
            "system-ui,sans-serif';d.textContent=\"Updating norvu to 2.2.5404\u2026\";"
            "document.body.appendChild(d);})()");
  // A quote, a backslash or a line break cannot end the literal early.
  const std::string script = upd::overlay_script("a\"b\\c\n</script>");
  // The expected substring shows the quote, the backslash and the line break written as their
  // escaped forms inside the literal.
  EXPECT_NE(script.find(R"(d.textContent="a\"b\\c\n</script>";)"), std::string::npos) << script;
}

TEST(UnicodeTrim, WhiteSpaceAtBothEndsGoesInsideStays) {
  const std::pair<std::string, std::string> rows[] = {
      {" beta ", "beta"},
      {"\t\n\v\f\rbeta\r\n", "beta"},
      {"\u3000\u00a0beta\u2028\u0085", "beta"},
      {"\u2000\u200a\u202f\u205f\u1680be ta\u2029", "be ta"},
      {"\ufeffbeta", "\ufeffbeta"},  // a byte-order mark is no white space
      {"   ", ""},
      {"beta\n\nalpha", "beta\n\nalpha"},
      {"\xff beta \xff", "\xff beta \xff"},
      {"\u200bbeta", "\u200bbeta"},  // zero-width space is not White_Space
  };
  // Unicode White_Space goes at both ends, while a byte-order mark, a zero-width space or an
  // invalid byte stops the trim where it stands.
  for (const auto& [in, out] : rows) EXPECT_EQ(norvu_lib::trim_white_space(in), out) << in;
}

}  // namespace
}  // namespace norvu_test
