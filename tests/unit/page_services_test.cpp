// The shell's services for the pages over fakes: argument errors that change nothing, handles that
// belong to the page that made them, one dialog per window, events only to the capability's
// windows, the opener's scopes, notices and folders.

#include "page_services/page_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "common/minisign.h"
#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/files.h"

namespace norvu_test {
namespace {

namespace ps = norvu_lib::page_services;
using norvu_lib::InputJson;
using platform::PageCaller;

// A caller is a window label, the page origin and a page number. The page number is what separates
// a reloaded page from the one before it, as the handle test shows.
const PageCaller kMain{"main", "http://localhost:8555", 1};
const PageCaller kGallery{"gallery", "http://localhost:8555", 2};

// A fresh set of services over a fake application. Every shell interface the services take is the
// same FakeShell, the shell version is fixed, and the bundle type comes from a callback that
// counts how often it is asked.
struct Rig {
  FakeApp fake;
  std::atomic<int> bundle_asked{0};
  ps::PageServices services{
      fake.app,
      {&fake.shell, &fake.shell, &fake.shell, &fake.shell, &fake.shell, &fake.shell},
      {"2.50.6", [this] {
         // The count lets a test prove that the bundle type is looked up lazily and only once.
         ++bundle_asked;
         return std::string("deb");
       }}};

  // Both callers' windows must exist in the fake shell, or window operations and events aimed at
  // them would fail.
  Rig() {
    fake.shell.add_window("main");
    fake.shell.add_window("gallery");
  }

  // The reply of one call, waited for when the operation answers from another thread.
  Result<Json> call(const PageCaller& caller, const std::string& name,
                    const InputJson& args = InputJson::object()) {
    // Shared between this call and the reply callback. Shared ownership keeps it alive if the
    // reply arrives after the wait below has timed out and returned.
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<Json>> value;
    };
    auto slot = std::make_shared<Slot>();
    // invoke reports whether the name belongs to the services. The reply may come inside invoke or
    // later from another thread, so it is stored under the lock and then signalled.
    const bool handled = services.invoke(caller, name, args, [slot](Result<Json> r) {
      std::lock_guard lock(slot->mu);
      slot->value.emplace(std::move(r));
      slot->cv.notify_all();
    });
    // An unhandled name never replies, so waiting would only run into the timeout.
    if (!handled) return norvu_lib::make_error("not handled");
    std::unique_lock lock(slot->mu);
    // The predicate covers a reply that landed before the wait began, and spurious wake-ups too.
    // Ten seconds bounds the wait for a reply that never comes.
    if (!slot->cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return slot->value.has_value(); })) {
      return norvu_lib::make_error("no reply");
    }
    return std::move(*slot->value);
  }
};

// Folds success and failure into one string so that a single EXPECT_EQ shows either. Success reads
// "ok: " plus the compact JSON, e.g. ok: "/home/u".
std::string error_of(const Result<Json>& r) {
  return r ? "ok: " + r.value().dump() : r.error();
}

// Names outside the services' set, the empty name included, are refused with false, and the reply
// is never called.
TEST(PageServices, OnlyTheirOwnNamesAreHandled) {
  Rig rig;
  // Any reply here fails the test, since an unhandled call must not answer.
  auto ignored = [](Result<Json>) { ADD_FAILURE() << "replied"; };
  for (const char* name :
       {"ui_heartbeat", "dialog.nonsense", "autostart.enable", "log.write", ""}) {
    EXPECT_FALSE(rig.services.invoke(kMain, name, InputJson::object(), ignored)) << name;
  }
}

TEST(PageServices, AFewFactsOfTheApplication) {
  Rig rig;
  EXPECT_EQ(rig.call(kMain, "app.getVersion").value(), Json(rig.fake.context.version));
  EXPECT_EQ(rig.call(kMain, "app.getName").value(), Json(rig.fake.context.product_name));
  EXPECT_EQ(rig.call(kMain, "app.getIdentifier").value(), Json("com.norvu.desktop"));
  EXPECT_EQ(rig.call(kMain, "app.getShellVersion").value(), Json("2.50.6"));
  EXPECT_EQ(rig.bundle_asked, 0) << "asked before any page wanted it";
  EXPECT_EQ(rig.call(kMain, "app.getBundleType").value(), Json("deb"));
  EXPECT_EQ(rig.call(kMain, "app.getBundleType").value(), Json("deb"));
  // Two calls, one lookup: the bundle type is asked for on first use and then kept.
  EXPECT_EQ(rig.bundle_asked, 1);
  EXPECT_EQ(rig.call(kMain, "app.supportsMultipleWindows").value(), Json(true));
  // onEvent accepts names from the application's own event set. Other names are refused with the
  // usual invalid-args wording, naming the key.
  EXPECT_TRUE(rig.call(kMain, "app.onEvent", {{"event", "sidecar-ready"}}));
  EXPECT_EQ(error_of(rig.call(kMain, "app.onEvent", {{"event", "my-event"}})),
            "invalid args `event` for command `app.onEvent`: my-event is not an event of the "
            "application");
}

// Every bad argument is answered with the commands' wording and changes nothing.
TEST(PageServices, BadArgumentsAreRefusedAndChangeNothing) {
  // Each case is a command, its JSON arguments and the exact text of the refusal. Argument errors
  // read "invalid args `key` for command `name`: reason", while errors from the shell or from
  // state, such as "no window" or an unknown resource, pass through unchanged.
  const struct {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"event.emit", R"({})",
       "invalid args `event` for command `event.emit`: command event.emit missing required key "
       "event"},
      {"event.emit", R"({"event": 5})",
       "invalid args `event` for command `event.emit`: invalid type: integer `5`, expected a "
       "string"},
      {"event.emit", R"({"event": ""})",
       "invalid args `event` for command `event.emit`: an event name is 1 to 256 letters, digits "
       "and the characters -/:_"},
      {"event.emit", R"({"event": "a b"})",
       "invalid args `event` for command `event.emit`: an event name is 1 to 256 letters, digits "
       "and the characters -/:_"},
      {"event.emitTo", R"({"target": "main", "event": "bad.name"})",
       "invalid args `event` for command `event.emitTo`: an event name is 1 to 256 letters, "
       "digits and the characters -/:_"},
      {"event.emitTo", R"({"target": "nowhere", "event": "x"})", "no window"},  // the shell's error
      {"window.hide", R"({"label": 3})",
       "invalid args `label` for command `window.hide`: invalid type: integer `3`, expected a "
       "string"},
      {"window.hide", R"({"label": "nowhere"})", "window nowhere not found"},
      {"window.innerSize", R"({"label": "nowhere"})", "window nowhere not found"},
      {"image.rgba", R"({"rid": -1})",
       "invalid args `rid` for command `image.rgba`: invalid value: integer `-1`, expected u32"},
      {"image.rgba", R"({"rid": "1"})",
       "invalid args `rid` for command `image.rgba`: invalid type: string \"1\", expected u32"},
      {"image.rgba", R"({"rid": 99})", "resource 99 not found"},
      {"image.fromBytes", R"({"bytes": "not-base64!"})",
       "invalid args `bytes` for command `image.fromBytes`: not canonical base64: a character "
       "outside the standard base64 alphabet"},
      {"image.fromBytes", R"({"bytes": "aGVsbG8="})", "the picture cannot be read: unknown format"},
      {"image.fromPath", R"({"path": "relative.png"})", "the path relative.png is not absolute"},
      {"menu.create", R"({"items": {}})",
       "invalid args `items` for command `menu.create`: invalid type: map, expected a sequence"},
      {"menu.create", R"({"items": [{"id": "a"}]})",
       "invalid args `items` for command `menu.create`: a menu entry needs a text"},
      {"menu.create", R"({"items": [{"text": "A"}]})",
       "invalid args `items` for command `menu.create`: the menu entry A needs an id"},
      {"menu.create", R"({"items": [{"id": "a", "text": "A", "enabled": "yes"}]})",
       "invalid args `items` for command `menu.create`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"dialog.message", R"({"message": "hi", "kind": "fatal"})",
       "invalid args `kind` for command `dialog.message`: unknown variant `fatal`, expected one "
       "of `info`, `warning`, `error`"},
      {"dialog.confirm", R"({})",
       "invalid args `message` for command `dialog.confirm`: command dialog.confirm missing "
       "required key message"},
      {"dialog.open", R"({"multiple": 1})",
       "invalid args `multiple` for command `dialog.open`: invalid type: integer `1`, expected a "
       "boolean"},
      {"dialog.save", R"({"filters": [{"name": "Text"}]})",
       "invalid args `filters` for command `dialog.save`: a filter needs a list of extensions"},
      {"path.join", R"({"paths": ["a", 1]})",
       "invalid args `paths` for command `path.join`: invalid type: integer `1`, expected a "
       "string"},
      {"path.resolve", R"({"kind": "secrets"})",
       "invalid args `kind` for command `path.resolve`: unknown variant `secrets`, expected one of "
       "`home`, `desktop`, `document`, `download`, `picture`, `video`, `audio`, `temp`, "
       "`appConfig`, `appData`, `appLocalData`, `appCache`, `appLog`, `resource`"},
      {"clipboard.writeText", R"({"text": null})",
       "invalid args `text` for command `clipboard.writeText`: invalid type: null, expected a "
       "string"},
      {"tray.setVisible", R"({"visible": "no"})",
       "invalid args `visible` for command `tray.setVisible`: invalid type: string \"no\", "
       "expected a boolean"},
      {"notification.removeActive", R"({"ids": [1.5]})",
       "invalid args `ids` for command `notification.removeActive`: invalid type: floating point "
       "`1.5`, expected u32"},
      {"notification.removeActive", R"({"ids": [12]})", "notification 12 is not active"},
      {"notification.cancel", R"({"ids": [3]})", "notification 3 is not pending"},
      {"notification.createChannel", R"({})", "notification channels are not supported on Linux"},
      {"notification.channels", R"({})", "notification channels are not supported on Linux"},
      {"opener.openUrl", R"({"url": "file:///etc/passwd"})",
       "Not allowed to open url file:///etc/passwd: only http, https, mailto and tel addresses "
       "are opened"},
      {"opener.openUrl", R"j({"url": "javascript:alert(1)"})j",
       "Not allowed to open url javascript:alert(1): only http, https, mailto and tel addresses "
       "are opened"},
      {"opener.openUrl", R"({"url": "data:text/html,hi"})",
       "Not allowed to open url data:text/html,hi: only http, https, mailto and tel addresses are "
       "opened"},
      {"opener.revealItemInDir", R"({"path": "/nonexistent/norvu-item"})",
       "the path /nonexistent/norvu-item does not exist"},
      {"opener.revealItemInDir", R"({"path": "item"})", "the path item is not absolute"},
  };
  // A fresh rig per case keeps the effects of one case from hiding behind another. The tray is
  // created first so that tray.setVisible can fail only on its argument, and so that its
  // visibility can be checked afterwards.
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_TRUE(rig.fake.shell.create(platform::TraySpec{}).ok());
    auto r = rig.call(kMain, c.name, InputJson::parse(c.args));
    EXPECT_EQ(error_of(r), c.error) << c.name << " " << c.args;
    // The checks below cover each kind of effect a refused call could leave: events, window
    // operations, opened links, folders and items, dialogs, the clipboard and the tray's
    // visibility.
    const FakeShell& shell = rig.fake.shell;
    EXPECT_TRUE(shell.events.empty()) << c.name;
    EXPECT_TRUE(shell.windows.at("main").ops.empty()) << c.name;
    EXPECT_TRUE(shell.opened_urls.empty() && shell.opened_folders.empty() &&
                shell.shown_items.empty())
        << c.name;
    EXPECT_TRUE(shell.messages.empty() && shell.confirms.empty() && shell.pickers.empty())
        << c.name;
    EXPECT_TRUE(shell.clipboard_text.empty() && shell.tray_visible) << c.name;
  }
}

// event.emit reaches every window of the capability, here main and then gallery, but not the extra
// app-notes window. event.emitTo reaches only the named window, with a null payload when none is
// given.
TEST(PageServices, EventsReachOnlyTheCapabilitysWindows) {
  Rig rig;
  rig.fake.shell.add_window("app-notes");
  ASSERT_TRUE(rig.call(kMain, "event.emit", {{"event", "saved"}, {"payload", {{"n", 1}}}}));
  ASSERT_TRUE(rig.call(kGallery, "event.emitTo", {{"target", "main"}, {"event", "ping"}}));
  std::vector<std::string> seen;
  for (const auto& e : rig.fake.shell.events) {
    seen.push_back(e.target + " " + e.event + " " + e.payload.dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"main saved {\"n\":1}", "gallery saved {\"n\":1}",
                                            "main ping null"}));
}

// Handles are keyed to the calling window and page. Another window, a reloaded page and a closed
// window all get "not found", and a handle of the wrong kind is refused without being freed.
TEST(PageServices, HandlesBelongToThePageThatMadeThem) {
  Rig rig;
  auto made =
      rig.call(kMain, "image.fromBytes", {{"bytes", norvu_lib::minisign::encode_base64("2x3")}});
  ASSERT_TRUE(made) << made.error();
  // An image's rid comes inside an object with width and height; menu.create below returns its rid
  // bare.
  const uint32_t rid = made.value()["rid"];
  EXPECT_EQ(made.value(), (Json{{"rid", rid}, {"width", 2}, {"height", 3}}));
  EXPECT_EQ(rig.call(kMain, "image.size", {{"rid", rid}}).value(),
            (Json{{"width", 2}, {"height", 3}}));
  EXPECT_EQ(rig.call(kMain, "image.rgba", {{"rid", rid}}).value(),
            Json(norvu_lib::minisign::encode_base64(std::string(24, '\x07'))));

  // Another window's page, and a menu call on a picture.
  EXPECT_EQ(error_of(rig.call(kGallery, "image.size", {{"rid", rid}})),
            "resource " + std::to_string(rid) + " not found");
  // Closing another page's handle fails the same way as using it does, so a foreign close cannot
  // free it.
  EXPECT_EQ(error_of(rig.call(kGallery, "resources.close", {{"rid", rid}})),
            "resource " + std::to_string(rid) + " not found");
  EXPECT_EQ(error_of(rig.call(kMain, "menu.popup", {{"rid", rid}})),
            "resource " + std::to_string(rid) + " is not a menu");
  EXPECT_TRUE(rig.call(kMain, "image.size", {{"rid", rid}})) << "a foreign call freed it";

  // Closed once; a second close is an error.
  EXPECT_TRUE(rig.call(kMain, "resources.close", {{"rid", rid}}));
  // The first close freed the handle, so the same rid is now unknown.
  EXPECT_EQ(error_of(rig.call(kMain, "resources.close", {{"rid", rid}})),
            "resource " + std::to_string(rid) + " not found");

  // A new page in the window leaves the earlier page's handles behind; a closed window too.
  auto menu = rig.call(kMain, "menu.create", {{"items", {{{"id", "a"}, {"text", "A"}}}}});
  ASSERT_TRUE(menu);
  // The same window and origin with a new page number stands for a reload.
  PageCaller reloaded = kMain;
  reloaded.page = 7;
  EXPECT_EQ(error_of(rig.call(reloaded, "menu.popup", {{"rid", menu.value()}})),
            "resource " + menu.value().dump() + " not found");
  auto kept = rig.call(kGallery, "menu.create", {{"items", {{{"id", "a"}, {"text", "A"}}}}});
  // Closing the gallery window drops its handles, so its menu is gone even for a gallery caller.
  rig.services.window_closed("gallery");
  EXPECT_EQ(error_of(rig.call(kGallery, "menu.remove", {{"rid", kept.value()}})),
            "resource " + kept.value().dump() + " not found");
}

// Menu entries carry an id, text, separator, submenu, checked and enabled. The popup shows in the
// caller's window, and its reply waits for the user's choice.
TEST(PageServices, MenusPopUpInTheCallingWindowAndAnswerTheChosenId) {
  Rig rig;
  const InputJson items = InputJson::parse(R"([
    {"id": "open", "text": "Open"},
    {"separator": true},
    {"text": "More", "items": [{"id": "deep", "text": "Deep", "checked": true, "enabled": false}]}
  ])");
  auto rid = rig.call(kMain, "menu.create", {{"items", items}});
  ASSERT_TRUE(rid);
  std::optional<Result<Json>> answer;
  // invoke is used directly because call would block until the reply, which comes only once the
  // popup is resolved below.
  ASSERT_TRUE(rig.services.invoke(kMain, "menu.popup", {{"rid", rid.value()}},
                                  [&](Result<Json> r) { answer.emplace(std::move(r)); }));
  ASSERT_EQ(rig.fake.shell.popups.size(), 1u);
  const auto& [label, entries] = rig.fake.shell.popups[0];
  EXPECT_EQ(label, "main");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "open");
  EXPECT_TRUE(entries[1].separator);
  ASSERT_EQ(entries[2].items.size(), 1u);
  EXPECT_EQ(entries[2].items[0].checked, std::optional<bool>(true));
  EXPECT_FALSE(entries[2].items[0].enabled);
  EXPECT_FALSE(answer) << "answered before the user chose";
  // Resolving the fake popup with "open" delivers that id as the reply.
  rig.fake.shell.pending_popup(std::optional<std::string>("open"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value(), Json("open"));

  // setItems replaces; remove frees.
  ASSERT_TRUE(rig.call(kMain, "menu.setItems",
                       {{"rid", rid.value()}, {"items", {{{"id", "b"}, {"text", "B"}}}}}));
  answer.reset();
  rig.services.invoke(kMain, "menu.popup", {{"rid", rid.value()}},
                      [&](Result<Json> r) { answer.emplace(std::move(r)); });
  EXPECT_EQ(rig.fake.shell.popups.back().second.front().id, "b");
  // Dismissing the popup without a choice answers null.
  rig.fake.shell.pending_popup(std::optional<std::string>());
  EXPECT_EQ(answer->value(), Json(nullptr));
  EXPECT_TRUE(rig.call(kMain, "menu.remove", {{"rid", rid.value()}}));
  // After remove the rid no longer names a menu, so popup fails.
  EXPECT_FALSE(rig.call(kMain, "menu.popup", {{"rid", rid.value()}}));
}

// hold_messages keeps the message dialog open. While it is open, every other dialog from main, a
// file picker included, is refused and nothing reaches the shell, yet the gallery window may still
// show its own.
TEST(PageServices, OneDialogPerWindowAtATime) {
  Rig rig;
  rig.fake.shell.hold_messages = true;
  std::optional<Result<Json>> first;
  rig.services.invoke(kMain, "dialog.message",
                      {{"message", "Saved"}, {"title", "Report"}, {"kind", "warning"}},
                      [&](Result<Json> r) { first.emplace(std::move(r)); });
  ASSERT_EQ(rig.fake.shell.messages.size(), 1u);
  EXPECT_EQ(rig.fake.shell.messages[0].title, "Report");
  EXPECT_EQ(rig.fake.shell.messages[0].message, "Saved");
  EXPECT_EQ(rig.fake.shell.messages[0].kind, platform::MessageDialog::Kind::Warning);
  EXPECT_EQ(rig.fake.shell.messages[0].parent, "main");

  for (const char* name : {"dialog.message", "dialog.ask", "dialog.confirm"}) {
    EXPECT_EQ(error_of(rig.call(kMain, name, {{"message", "again"}})), "a dialog is already open")
        << name;
  }
  EXPECT_EQ(error_of(rig.call(kMain, "dialog.open")), "a dialog is already open");
  EXPECT_EQ(rig.fake.shell.confirms.size(), 0u);
  EXPECT_TRUE(rig.fake.shell.pickers.empty());

  // Another window has a dialog of its own.
  std::optional<Result<Json>> asked;
  rig.services.invoke(kGallery, "dialog.ask", {{"message", "Sure?"}},
                      [&](Result<Json> r) { asked.emplace(std::move(r)); });
  ASSERT_EQ(rig.fake.shell.confirms.size(), 1u);
  // dialog.ask uses Yes and No buttons and, when no title is given, the product name as its title.
  EXPECT_EQ(rig.fake.shell.confirms[0].ok_label, "Yes");
  EXPECT_EQ(rig.fake.shell.confirms[0].cancel_label, "No");
  EXPECT_EQ(rig.fake.shell.confirms[0].title, rig.fake.context.product_name);
  // Answering No resolves ask with false.
  rig.fake.shell.pending_confirm(false);
  EXPECT_EQ(asked->value(), Json(false));

  // Closed: the window may show the next one.
  EXPECT_FALSE(first);
  // Closing the held message resolves it with null and frees main's dialog slot.
  rig.fake.shell.pending_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value(), Json(nullptr));
  std::optional<Result<Json>> confirmed;
  rig.services.invoke(kMain, "dialog.confirm", {{"message", "Go?"}},
                      [&](Result<Json> r) { confirmed.emplace(std::move(r)); });
  // Here dialog.confirm differs from ask only in its Ok label.
  EXPECT_EQ(rig.fake.shell.confirms.back().ok_label, "Ok");
  rig.fake.shell.pending_confirm(true);
  EXPECT_EQ(confirmed->value(), Json(true));
}

// An open picker answers a list when multiple was asked and a single path otherwise. A save picker
// always chooses one file, and cancelling answers null.
TEST(PageServices, FilePickersAnswerAPathAListOrNull) {
  Rig rig;
  std::optional<Result<Json>> answer;
  // Each ask clears the previous answer, so a stale one cannot pass the next check.
  auto ask = [&](const char* name, const InputJson& args) {
    answer.reset();
    rig.services.invoke(kMain, name, args, [&](Result<Json> r) { answer.emplace(std::move(r)); });
  };
  ask("dialog.open", InputJson::parse(R"({"multiple": true, "title": "Pick",
      "filters": [{"name": "Pictures", "extensions": ["png", "jpg"]}], "defaultPath": "/tmp"})"));
  const auto& d = rig.fake.shell.pickers.back();
  EXPECT_EQ(d.mode, platform::FileDialog::Mode::Open);
  EXPECT_TRUE(d.multiple);
  EXPECT_EQ(d.parent, "main");
  EXPECT_EQ(d.title, "Pick");
  EXPECT_EQ(d.default_path, "/tmp");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  // Two chosen paths come back as a JSON list in the order chosen.
  rig.fake.shell.pending_picker(std::vector<std::string>{"/a.png", "/b.jpg"});
  EXPECT_EQ(answer->value(), Json::parse(R"(["/a.png", "/b.jpg"])"));

  ask("dialog.open", InputJson::object());
  rig.fake.shell.pending_picker(std::vector<std::string>{"/a.png"});
  // Without multiple, a single chosen path comes back as a bare string.
  EXPECT_EQ(answer->value(), Json("/a.png"));

  ask("dialog.save", InputJson::parse(R"({"defaultPath": "/tmp/report.txt", "multiple": true})"));
  EXPECT_EQ(rig.fake.shell.pickers.back().mode, platform::FileDialog::Mode::Save);
  EXPECT_FALSE(rig.fake.shell.pickers.back().multiple) << "a save picker chooses one file";
  rig.fake.shell.pending_picker(std::nullopt);
  EXPECT_EQ(answer->value(), Json(nullptr));
}

// Without a label an operation acts on the calling window, and with one it acts on the named
// window. Window facts and monitors come from the fake.
TEST(PageServices, WindowOperationsActOnTheCallerOrTheNamedWindow) {
  Rig rig;
  platform::WindowFacts facts;
  facts.inner_size = {800, 600};
  facts.outer_position = {5, 6};
  facts.title = "norvu";
  facts.focused = true;
  rig.fake.shell.facts["gallery"] = facts;
  rig.fake.shell.monitor_list.push_back({"DP-1", {0, 0}, {1920, 1080}, 1.0, {0, 32}, {1920, 1048}});

  // gallery hides itself and focuses main, and each window's op list records only its own
  // operation.
  EXPECT_TRUE(rig.call(kGallery, "window.hide"));
  EXPECT_TRUE(rig.call(kGallery, "window.setFocus", {{"label", "main"}}));
  EXPECT_EQ(rig.fake.shell.windows.at("gallery").ops, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(rig.fake.shell.windows.at("main").ops, (std::vector<std::string>{"focus"}));

  // Sizes and positions are reported as floating-point numbers.
  EXPECT_EQ(rig.call(kGallery, "window.innerSize").value(),
            Json::parse(R"({"width":800.0,"height":600.0})"));
  EXPECT_EQ(rig.call(kMain, "window.outerPosition", {{"label", "gallery"}}).value(),
            Json::parse(R"({"x":5.0,"y":6.0})"));
  EXPECT_EQ(rig.call(kGallery, "window.title").value(), Json("norvu"));
  EXPECT_EQ(rig.call(kGallery, "window.isFocused").value(), Json(true));
  // A monitor reports its name, position, size, scale factor and work area; here the work area
  // begins 32 pixels below the top and is 32 shorter.
  EXPECT_EQ(rig.call(kMain, "window.currentMonitor").value(),
            Json::parse(R"({"name":"DP-1","position":{"x":0.0,"y":0.0},
              "size":{"width":1920.0,"height":1080.0},"scaleFactor":1.0,
              "workArea":{"position":{"x":0.0,"y":32.0},"size":{"width":1920.0,"height":1048.0}}})"));
  EXPECT_EQ(rig.call(kMain, "window.availableMonitors").value().size(), 1u);
  // The theme follows the shell's dark flag.
  EXPECT_EQ(rig.call(kMain, "window.theme").value(), Json("light"));
  rig.fake.shell.dark = true;
  EXPECT_EQ(rig.call(kMain, "window.theme").value(), Json("dark"));
  // toggleMaximize on an unmaximized window leaves it maximized.
  EXPECT_TRUE(rig.call(kMain, "window.toggleMaximize"));
  EXPECT_EQ(rig.call(kMain, "window.isMaximized").value(), Json(true));
  EXPECT_EQ(rig.call(kMain, "webview.list").value(), Json::parse(R"(["gallery","main"])"));
  // toggleInspector ignores the label and acts on the caller, as the record naming gallery shows.
  EXPECT_TRUE(rig.call(kGallery, "webview.toggleInspector", {{"label", "main"}}));
  EXPECT_EQ(rig.fake.shell.inspector_toggles, (std::vector<std::string>{"gallery"}))
      << "the inspector is the calling window's";
}

// Only http, https, mailto and tel addresses are opened. revealItemInDir asks the shell to show
// the item, and when that fails it opens the containing folder instead.
TEST(PageServices, TheLinkOpenerKeepsToItsScopesAndRevealsItems) {
  Rig rig;
  for (const char* url :
       {"https://norvu.app/docs", "http://example.com/", "mailto:a@b.c", "tel:+1234"}) {
    EXPECT_TRUE(rig.call(kMain, "opener.openUrl", {{"url", url}})) << url;
  }
  EXPECT_EQ(rig.fake.shell.opened_urls.size(), 4u);

  ScratchDir dir("norvu-reveal");
  // The item must exist and its path must be absolute, so a real file is made in a scratch
  // directory.
  const auto item = dir.path() / "report.txt";
  std::ofstream(item) << "x";
  ASSERT_TRUE(rig.call(kMain, "opener.revealItemInDir", {{"path", item.string()}}));
  EXPECT_EQ(rig.fake.shell.shown_items, (std::vector<std::string>{item.string()}));
  EXPECT_TRUE(rig.fake.shell.opened_folders.empty());
  // No file manager answers: the folder opens instead.
  rig.fake.shell.show_item_error = "ServiceUnknown";
  ASSERT_TRUE(rig.call(kMain, "opener.revealItemInDir", {{"path", item.string()}}));
  EXPECT_EQ(rig.fake.shell.opened_folders, (std::vector<std::string>{dir.path().string()}));
}

// Permission reads as granted, and send returns an id. active lists the shell's open notices, with
// an empty body when none was given.
TEST(PageServices, NoticesAreListedUntilClosed) {
  Rig rig;
  EXPECT_EQ(rig.call(kMain, "notification.isPermissionGranted").value(), Json(true));
  EXPECT_EQ(rig.call(kMain, "notification.requestPermission").value(), Json("granted"));
  auto first = rig.call(kMain, "notification.send", {{"title", "Build"}, {"body", "done"}});
  auto second = rig.call(kMain, "notification.send", {{"title", "Sync"}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(rig.call(kMain, "notification.active").value(),
            (Json{{{"id", first.value()}, {"title", "Build"}, {"body", "done"}},
                  {{"id", second.value()}, {"title", "Sync"}, {"body", ""}}}));
  EXPECT_EQ(rig.call(kMain, "notification.pending").value(), Json::array());

  // One unknown id: nothing is closed.
  EXPECT_FALSE(rig.call(kMain, "notification.removeActive", {{"ids", {first.value(), 99}}}));
  EXPECT_TRUE(rig.fake.shell.closed_notices.empty());
  ASSERT_TRUE(rig.call(kMain, "notification.removeActive", {{"ids", {first.value()}}}));
  EXPECT_EQ(rig.fake.shell.closed_notices, (std::vector<uint32_t>{first.value()}));
  // The user closed the other one.
  rig.fake.shell.open_notice_list.clear();
  EXPECT_EQ(rig.call(kMain, "notification.active").value(), Json::array());
}

// Text round-trips, and an empty clipboard reads as null. Writes above the limit are refused and
// leave the clipboard as it was.
TEST(PageServices, ClipboardTextAndItsLimit) {
  Rig rig;
  ASSERT_TRUE(rig.call(kMain, "clipboard.writeText", {{"text", "x ü"}}));
  EXPECT_EQ(rig.call(kMain, "clipboard.readText").value(), Json("x ü"));
  rig.fake.shell.clipboard_empty = true;
  EXPECT_EQ(rig.call(kMain, "clipboard.readText").value(), Json(nullptr));
  // 8u << 20 is 8388608 bytes, 8 MiB; one byte more, 8388609, is the smallest size refused.
  const std::string big((8u << 20) + 1, 'a');
  EXPECT_EQ(error_of(rig.call(kMain, "clipboard.writeText", {{"text", big}})),
            "the text is 8388609 bytes, more than the limit of 8388608 bytes");
  EXPECT_EQ(rig.fake.shell.clipboard_text, "x ü");
}

// Tray calls fail until the tray exists. After that, the tooltip, the visibility and an icon from
// an image handle reach the shell.
TEST(PageServices, TheTrayItemChangesOnlyOnceItExists) {
  Rig rig;
  EXPECT_EQ(error_of(rig.call(kMain, "tray.setVisible", {{"visible", false}})),
            "the tray icon does not exist");
  ASSERT_TRUE(rig.fake.shell.create(platform::TraySpec{}));
  ASSERT_TRUE(rig.call(kMain, "tray.setTooltip", {{"tooltip", "Syncing"}}));
  ASSERT_TRUE(rig.call(kMain, "tray.setVisible", {{"visible", false}}));
  auto image =
      rig.call(kMain, "image.fromBytes", {{"bytes", norvu_lib::minisign::encode_base64("4x4")}});
  // setIcon takes the rid of an image made earlier; the fake decodes "4x4" as 4 pixels wide.
  ASSERT_TRUE(rig.call(kMain, "tray.setIcon", {{"rid", image.value()["rid"]}}));
  EXPECT_EQ(rig.fake.shell.tray_tooltip, "Syncing");
  EXPECT_FALSE(rig.fake.shell.tray_visible);
  ASSERT_TRUE(rig.fake.shell.tray_icon);
  EXPECT_EQ(rig.fake.shell.tray_icon->width, 4u);
}

// User folders come from the OS paths. Program folders join the identifier com.norvu.desktop onto
// the roaming, local, cache and state roots, with logs under state, and the resource folder is
// resources next to the executable.
TEST(PageServices, FoldersAreTheUsersAndTheProgramsOwn) {
  Rig rig;
  auto& os = rig.fake.os;
  os.paths.profile = "/home/u";
  os.paths.desktop = "/home/u/Desktop";
  os.paths.user_dirs[platform::UserDir::Documents] = "/home/u/Dokumente";
  os.paths.user_dirs[platform::UserDir::Download] = "/home/u/Downloads";
  os.paths.roaming = "/home/u/.config";
  os.paths.local = "/home/u/.local/share";
  os.paths.state = "/home/u/.local/state";
  os.paths.cache = "/home/u/.cache";
  os.paths.temp = "/run/user/1000";
  os.paths.exe = std::filesystem::path("/opt/norvu/norvu");
  const struct {
    const char* kind;
    const char* path;
  } cases[] = {
      {"home", "/home/u"},
      {"desktop", "/home/u/Desktop"},
      {"document", "/home/u/Dokumente"},
      {"download", "/home/u/Downloads"},
      {"temp", "/run/user/1000"},
      {"appConfig", "/home/u/.config/com.norvu.desktop"},
      {"appData", "/home/u/.local/share/com.norvu.desktop"},
      {"appLocalData", "/home/u/.local/share/com.norvu.desktop"},
      {"appCache", "/home/u/.cache/com.norvu.desktop"},
      {"appLog", "/home/u/.local/state/com.norvu.desktop/logs"},
      {"resource", "/opt/norvu/resources"},
  };
  // For example, appLog joins /home/u/.local/state, the identifier and logs, and resource takes
  // /opt/norvu, the parent of /opt/norvu/norvu, plus resources.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(rig.call(kMain, "path.resolve", {{"kind", c.kind}})),
              "ok: " + Json(c.path).dump())
        << c.kind;
  }
  // No video folder was set, so resolving it is an error rather than a fallback path.
  EXPECT_EQ(error_of(rig.call(kMain, "path.resolve", {{"kind", "video"}})),
            "the video folder is unknown");
}

}  // namespace
}  // namespace norvu_test
