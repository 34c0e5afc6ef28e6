// The shell's services as the engine's page calls them: the real program with the stand-in engine,
// whose page in "main" (and, where a test needs it, in "gallery") runs the test's script through
// window.norvu. Each group is checked from outside: X window facts, the clipboard as another
// program sees it, a stand-in file manager on a private session bus, a loopback update server.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bus_test_util.h"
#include "config/context.h"
#include "support/desktop_tools.h"
#include "support/e2e_harness.h"
#include "support/release_kit.h"
#include "support/update_server.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

// Every script begins with these: `go(name)` waits until the test answers /go/<name> with 200.
constexpr const char* kPrelude = R"JS(
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const go = async (name) => {
  for (;;) {
    try { if ((await fetch('/go/' + name)).status === 200) return; } catch (e) {}
    await sleep(100);
  }
};
const inGallery = location.hash === '#/gallery';
const failed = (name) => (e) => report(name, { error: String(e) });
)JS";

// Holds the engine's control next to the running program. control is declared before norvu, so it
// is built first and norvu's initializer can read it.
struct Program {
  EngineControl control;
  NorvuProcess norvu;

  // The test's script is prefixed with kPrelude, so every script can use sleep, go, inGallery and
  // failed without defining them. The caller's env entries come first, and LANGUAGE is appended
  // after them.
  explicit Program(const std::string& script, EnvEntries env = {},
                   std::string binary = NORVU_TEST_PROGRAM)
      : control(EngineControl().script(std::string(kPrelude) + script)),
        norvu({.binary = std::move(binary),
               .env = with_language(std::move(env)),
               .control = control}) {}

  // Appends LANGUAGE=en to whatever the caller passed, so texts the program shows come in English.
  // The reveal test compares one of those texts word for word.
  static EnvEntries with_language(EnvEntries env) {
    env.emplace_back("LANGUAGE", "en");
    return env;
  }

  // Waits up to timeout for the page's report under name and returns only its "value" field.
  // Returns nullopt when nothing arrives in time, so callers can test the result directly.
  std::optional<Json> result(const std::string& name, Clock::duration timeout = 90s) const {
    auto r = norvu.engine().wait_result(name, timeout);
    if (!r) return std::nullopt;
    return (*r)["value"];
  }
  // Lets the page's go(name) return.
  void release(const std::string& name) {
    // Adds a 200 reply for /go/<name> to this Program's control, then hands the control to the
    // running process with set_control. Until that happens, the page's go(name) keeps fetching
    // every 100 ms.
    EngineReply ok;
    ok.status = 200;
    ok.body = "go";
    control.reply("/go/" + name, ok);
    norvu.set_control(control);
  }
};

// xwininfo's facts of a window: "Width", "Height", "Map State".
std::map<std::string, std::string> xwininfo(const std::string& window) {
  std::map<std::string, std::string> out;
  auto text = run_tool({"xwininfo", "-id", window});
  // When xwininfo cannot run, the map stays empty. Lookups with operator[] then give "", so the
  // comparisons fail instead of crashing.
  if (!text) return out;
  // Only labels made of letters, spaces and hyphens before a colon are kept. For example, "  Map
  // State: IsViewable" becomes out["Map State"] = "IsViewable"; lines whose label has digits or
  // other signs are skipped.
  static const std::regex line(R"(^\s*([A-Za-z -]+):\s*(.*)$)");
  std::istringstream in(*text);
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (std::regex_match(l, m, line)) out[m[1]] = m[2];
  }
  return out;
}

// Polls every 100 ms for up to 20 s for a visible window of the program's pid with this title, and
// takes the first one listed. Returns nullopt if none shows in time.
std::optional<std::string> main_window(const Program& p, const std::string& title) {
  std::optional<std::string> id;
  poll_until(
      [&] {
        auto ids = visible_windows(p.norvu.pid(), title);
        if (ids.empty()) return false;
        id = ids.front();
        return true;
      },
      20s, 100ms);
  return id;
}

// Answers a box of the program by its title with one key, as a user at the keyboard would, until
// the page reports the answer under `name`: a box that has just mapped may not take keys yet.
std::optional<Json> answer_box(const Program& p, const std::string& title, const std::string& key,
                               const std::string& name) {
  const auto deadline = Clock::now() + 60s;
  // Each round sends the key again, then waits 1 s for the page's answer. A box that ignored a key
  // while still mapping gets another try, until the 60 s deadline.
  while (Clock::now() < deadline) {
    auto boxes = visible_windows(p.norvu.pid(), title);
    if (!boxes.empty()) {
      // Focuses the last box listed before typing, so the key reaches that box rather than the
      // window behind it.
      run_tool({"xdotool", "windowfocus", "--sync", boxes.back()});
      run_tool({"xdotool", "key", "--window", boxes.back(), key});
    }
    if (auto answer = p.result(name, 1s)) return answer;
  }
  return std::nullopt;
}

TEST(PageServicesEndToEnd, AppTellsTheConfiguredVersionAndTheGroupsAreFrozen) {
  Program p(R"JS(
if (inGallery) return;
report('app', {
  version: await norvu.app.getVersion(),
  name: await norvu.app.getName(),
  identifier: await norvu.app.getIdentifier(),
  shell: await norvu.app.getShellVersion(),
  bundle: await norvu.app.getBundleType(),
  frozen: Object.isFrozen(norvu) && Object.isFrozen(norvu.app) && Object.isFrozen(norvu.window),
});
)JS");
  auto app = p.result("app");
  ASSERT_TRUE(app) << "the page never reported";
  EXPECT_EQ((*app)["version"], std::string(norvu_lib::config::kVersion));
  EXPECT_EQ((*app)["name"], std::string(norvu_lib::config::kProductName));
  EXPECT_EQ((*app)["identifier"], std::string(norvu_lib::config::kIdentifier));
  // regex_match has to cover the whole string. "2.10.3" passes, while "2.1" or "2.1.0-rc1" fails.
  EXPECT_TRUE(std::regex_match((*app)["shell"].get<std::string>(), std::regex(R"(2\.\d+\.\d+)")))
      << (*app)["shell"];
  EXPECT_EQ((*app)["bundle"], "bin");
  EXPECT_EQ((*app)["frozen"], true);
}

TEST(PageServicesEndToEnd, AnEventSentToTheGalleryReachesItAndNotMain) {
  Program p(R"JS(
const notes = [];
await norvu.event.listen('note', (payload) => {
  notes.push(payload);
  if (inGallery) report('gallery-heard', payload);
});
if (inGallery) {
  await norvu.event.emitTo('main', 'gallery-up', null);
  return;
}
await norvu.event.listen('marker', () => report('main-marker', notes));
await norvu.event.listen('gallery-up', async () => {
  await norvu.event.emitTo('gallery', 'note', { n: 1, text: 'ü' });
  await norvu.event.emitTo('main', 'marker', null);
});
report('main-listening', true);
)JS");
  // The main page must be listening for gallery-up before the gallery opens; otherwise the
  // gallery's signal would be lost.
  ASSERT_TRUE(p.result("main-listening"));
  std::optional<std::string> owner;
  // Waits for the program's menu owner to appear, then opens the gallery from the "norvu Gallery"
  // menu item.
  ASSERT_TRUE(
      poll_until([&] { return (owner = menu_owner(p.norvu.pid())).has_value(); }, 20s, 200ms));
  ASSERT_TRUE(click_menu_item(*owner, "norvu Gallery"));
  auto heard = p.result("gallery-heard");
  ASSERT_TRUE(heard) << "the gallery never heard the event";
  EXPECT_EQ(*heard, Json::parse(R"({"n":1,"text":"ü"})"));
  // Main emits marker only after it has emitted note to the gallery. When marker arrives, main's
  // own note listener has had its chance, so an empty notes array shows the note went only to the
  // gallery.
  auto marker = p.result("main-marker");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, Json::array()) << "main heard the gallery's event";
}

TEST(PageServicesEndToEnd, PathOperationsAgreeWithNode) {
  const Json cases = Json::parse(R"([
    ["join", ["a", "b", "../c"]], ["join", ["/usr", "..", "lib/", "./x"]], ["join", []],
    ["join", ["", ""]], ["normalize", ["/a//b/../c/."]], ["normalize", ["../a/./b/"]],
    ["normalize", [""]], ["dirname", ["/a/b/"]], ["dirname", ["a"]], ["dirname", ["//x"]],
    ["basename", ["/a/b.txt"]], ["basename", ["/a/b.txt", ".txt"]], ["basename", ["/a/b/"]],
    ["extname", ["archive.tar.gz"]], ["extname", [".bashrc"]], ["extname", ["a."]],
    ["isAbsolute", ["/x"]], ["isAbsolute", ["x/y"]]
  ])");
  // The same case list is dumped into the page script and passed to node, so both sides run
  // identical inputs in the same order.
  Program p(R"JS(
if (inGallery) return;
const cases = )JS" +
            cases.dump() + R"JS(;
const out = [];
for (const [op, args] of cases) out.push(await norvu.path[op](...args));
report('paths', out);
)JS");
  auto answers = p.result("paths");
  ASSERT_TRUE(answers);
  // With node -e, process.argv[1] is the first extra argument, here the dumped case list. Node's
  // output is compared with the page's answers after both are parsed as JSON.
  auto expected = run_tool({"node", "-e", R"JS(
const p = require('path').posix;
process.stdout.write(JSON.stringify(JSON.parse(process.argv[1]).map(([op, args]) => p[op](...args))));
)JS",
                            cases.dump()});
  ASSERT_TRUE(expected);
  EXPECT_EQ(*answers, Json::parse(*expected));
}

TEST(PageServicesEndToEnd, ClipboardTextGoesBothWays) {
  Program p(R"JS(
if (inGallery) return;
await norvu.clipboard.writeText('x ü');
report('written', true);
await go('read');
report('read', await norvu.clipboard.readText());
)JS");
  ASSERT_TRUE(p.result("written"));
  // xclip reads the clipboard as an outside program would, proving writeText reached the X
  // clipboard.
  EXPECT_EQ(run_tool({"xclip", "-o", "-selection", "clipboard"}),
            std::optional<std::string>("x ü"));

  // Another program takes the clipboard over.
  ScratchDir dir("norvu-clip");
  const char* display = ::getenv("DISPLAY");
  // The helper gets only PATH and DISPLAY, using "" when DISPLAY is unset. It writes "owned" to
  // its out file once it holds the clipboard.
  Child owner({NORVU_CLIPBOARD_OWNER, "from elsewhere ✓"},
              build_env({{"PATH", "/usr/bin:/bin"}, {"DISPLAY", display ? display : ""}}, {}),
              dir.path(), dir.path() / "out", dir.path() / "err");
  // The page is released only after the other program owns the clipboard. readText must therefore
  // return the helper's text, not the page's own earlier write.
  ASSERT_TRUE(poll_until(
      [&] { return read_file(dir.path() / "out").find("owned") != std::string::npos; }, 10s));
  p.release("read");
  auto read = p.result("read");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "from elsewhere ✓");
}

TEST(PageServicesEndToEnd, HideAndShowChangeTheMapStateAndInnerSizeIsTheWindows) {
  Program p(R"JS(
if (inGallery) return;
report('facts', { title: await norvu.window.title(), inner: await norvu.window.innerSize(),
                  visible: await norvu.window.isVisible() });
await go('hide');
await norvu.window.hide();
report('hidden', await norvu.window.isVisible());
await go('show');
await norvu.window.show();
report('shown', await norvu.window.isVisible());
)JS");
  auto facts = p.result("facts");
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["visible"], true);
  auto window = main_window(p, (*facts)["title"].get<std::string>());
  ASSERT_TRUE(window) << "no visible window titled " << (*facts)["title"];
  auto info = xwininfo(*window);
  EXPECT_EQ(info["Map State"], "IsViewable");
  // The page's innerSize is compared with the X window's width and height as strings, because
  // xwininfo's values are text.
  EXPECT_EQ(std::to_string((*facts)["inner"]["width"].get<int>()), info["Width"]);
  EXPECT_EQ(std::to_string((*facts)["inner"]["height"].get<int>()), info["Height"]);

  p.release("hide");
  ASSERT_EQ(p.result("hidden"), Json(false));
  // The page already reported isVisible false. The X map state is polled because the server may
  // apply the unmap a little later.
  EXPECT_TRUE(poll_until([&] { return xwininfo(*window)["Map State"] == "IsUnMapped"; }, 10s));
  p.release("show");
  ASSERT_EQ(p.result("shown"), Json(true));
  EXPECT_TRUE(poll_until([&] { return xwininfo(*window)["Map State"] == "IsViewable"; }, 10s));
}

TEST(PageServicesEndToEnd, DialogsAnswerThePage) {
  ScratchDir dir("norvu-save");
  const std::string target = (dir.path() / "report.txt").string();
  Program p(R"JS(
if (inGallery) return;
report('confirm', await norvu.dialog.confirm('Go on?', { title: 'Norvu test confirm' }));
report('ask', await norvu.dialog.ask('Really?', { title: 'Norvu test ask', kind: 'warning' }));
report('save', await norvu.dialog.save({ defaultPath: )JS" +
            Json(target).dump() +
            R"JS(, title: 'Norvu test save' }));
)JS");
  // The page asks confirm, ask and save in that order, and each waits for the one before it, so
  // the boxes are answered in the same order. Return takes the default button: true for confirm,
  // and the default path for save. Escape makes ask answer false.
  EXPECT_EQ(answer_box(p, "Norvu test confirm", "Return", "confirm"), Json(true));
  EXPECT_EQ(answer_box(p, "Norvu test ask", "Escape", "ask"), Json(false));
  EXPECT_EQ(answer_box(p, "Norvu test save", "Return", "save"), Json(target));
}

// Starting and stopping a private bus rewrites this process's DISPLAY and session bus; later tests
// in the same process need them back.
class KeptEnvironment {
 public:
  // Records each variable's value, or that it was unset, so the destructor can restore the value
  // or unset the variable.
  KeptEnvironment() {
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = ::getenv(name);
      kept_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~KeptEnvironment() {
    for (const auto& [name, value] : kept_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

TEST(PageServicesEndToEnd, RevealItemAsksTheFileManagerForTheItem) {
  // Declared first, so it is destroyed last, after the program, the service and the private bus
  // have gone.
  KeptEnvironment kept;
  PrivateSessionBus bus;
  // ShowItems takes an array of item URIs and a startup string. The handler below answers every
  // call with nullptr.
  constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)XML";
  BusService files(bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                   kXml, [](const std::string&, GVariant*) -> GVariant* { return nullptr; });
  ASSERT_TRUE(poll_until([&] { return files.owns_name(); }, 10s));
  ScratchDir dir("norvu-reveal");
  const fs::path item = dir.path() / "my report.txt";
  std::ofstream(item) << "x";
  Program p(R"JS(
if (inGallery) return;
await norvu.opener.revealItemInDir()JS" +
                Json(item.string()).dump() + R"JS().then(
    () => report('revealed', true), failed('revealed'));
await norvu.opener.revealItemInDir('/nonexistent/x').then(
    () => report('missing', true), failed('missing'));
)JS",
            {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  EXPECT_EQ(p.result("revealed"), Json(true));
  EXPECT_EQ(p.result("missing"),
            Json::parse(R"({"error":"the path /nonexistent/x does not exist"})"));
  std::vector<std::string> uris;
  for (auto& c : files.calls()) {
    if (c.method == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // "(as&s)" returns an iterator that must be freed, plus a string borrowed from params. Each
      // URI is copied into a std::string before params is unreffed. Every recorded call's params
      // are unreffed, ShowItems or not.
      g_variant_get(c.params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    g_variant_unref(c.params);
  }
  // The space in the file name becomes %20. Exactly one URI across all ShowItems calls means the
  // missing path added no item.
  EXPECT_EQ(uris, (std::vector<std::string>{"file://" + dir.path().string() + "/my%20report.txt"}));
}

TEST(PageServicesEndToEnd, AnImageFromAFileGivesItsSizeAndPixels) {
  ScratchDir dir("norvu-image");
  const fs::path png = dir.path() / "two.png";
  {
    // A 2×1 RGBA image with 8 bits per channel. A single row of two pixels needs 8 bytes, which
    // the copy below fills.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
    guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    const guchar pixels[8] = {255, 0, 0, 255, 0, 0, 255, 128};
    std::copy(pixels, pixels + 8, px);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }
  Program p(R"JS(
if (inGallery) return;
const image = await norvu.image.fromPath()JS" +
            Json(png.string()).dump() + R"JS();
report('image', { handle: { width: image.width, height: image.height },
                  size: await norvu.image.size(image), rgba: await norvu.image.rgba(image) });
await norvu.resources.close(image);
await norvu.image.size(image).then(() => report('after-close', 'still there'),
                                   failed('after-close'));
)JS");
  auto image = p.result("image");
  ASSERT_TRUE(image);
  EXPECT_EQ((*image)["handle"], Json::parse(R"({"width":2,"height":1})"));
  EXPECT_EQ((*image)["size"], Json::parse(R"({"width":2,"height":1})"));
  // The bytes FF 00 00 FF 00 00 FF 80 encode in base64 as "/wAA/wAA/4A=".
  EXPECT_EQ((*image)["rgba"], "/wAA/wAA/4A=");  // red opaque, blue half transparent
  auto closed = p.result("after-close");
  ASSERT_TRUE(closed);
  // After resources.close, the image handle must no longer resolve. The size call is expected to
  // fail with a message containing "not found".
  EXPECT_TRUE((*closed)["error"].get<std::string>().find("not found") != std::string::npos)
      << *closed;
}

TEST(PageServicesEndToEnd, APopupMenuAnswersTheChosenItem) {
  Program p(R"JS(
if (inGallery) return;
const menu = await norvu.menu.create([
  { id: 'first', text: 'First' }, { separator: true }, { id: 'second', text: 'Second' }]);
report('title', await norvu.window.title());
await go('popup');
report('chosen', await norvu.menu.popup(menu));
)JS");
  auto title = p.result("title");
  ASSERT_TRUE(title);
  auto window = main_window(p, title->get<std::string>());
  ASSERT_TRUE(window);
  // Puts the pointer inside the main window before the page asks for the popup.
  ASSERT_TRUE(run_tool({"xdotool", "mousemove", "--window", *window, "120", "120"}));
  auto visible = [&] {
    return run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(p.norvu.pid())})
        .value_or("");
  };
  // The set of visible windows before the popup. Any change after release("popup") is taken as the
  // menu showing.
  const std::string before = visible();
  p.release("popup");
  // The menu is a window of its own once it shows; then it has the keyboard.
  ASSERT_TRUE(poll_until([&] { return visible() != before; }, 30s, 100ms)) << "no menu showed";
  // A menu that has just mapped may not have the keyboard yet: the keys again until it answers.
  std::optional<Json> chosen;
  // Up to 30 rounds of Down, Down, Return, each followed by a 1 s wait for the answer. The test
  // expects this to land on Second, past the separator.
  for (int i = 0; i < 30 && !chosen; ++i) {
    run_tool({"xdotool", "key", "Down", "Down", "Return"});
    chosen = p.result("chosen", 1s);
  }
  EXPECT_EQ(chosen, Json("second"));
}

TEST(PageServicesEndToEnd, TheUpdaterFindsTheOfferedVersion) {
  ScratchDir dir("norvu-release");
  ReleaseKit kit;
  TestCertificates certs = make_test_certificates(dir.path());
  UpdateServer server(certs);
  const std::string package = "#!/bin/sh\nexit 0\n";
  UpdateReply manifest;
  manifest.content_type = "application/json";
  // The manifest offers 2.2.5404, with a package URL on the loopback server, the kit's signature
  // of the package script and English notes.
  manifest.body = release_manifest("2.2.5404", server.url("/norvu-2.2.5404.update"),
                                   kit.sign(package), {{"notes", {{"en", "Faster"}}}})
                      .dump();
  server.route("/update.json", manifest);
  // The three variables point the program at the test server's manifest, the kit's public key and
  // the test CA, so check() fetches and verifies this offer.
  Program p(R"JS(
if (inGallery) return;
report('offer', await norvu.updater.check());
)JS",
            {{"NORVU_TEST_UPDATE_ENDPOINT", server.url("/update.json")},
             {"NORVU_TEST_UPDATE_PUBKEY", kit.pubkey()},
             {"NORVU_TEST_UPDATE_CA", certs.ca.string()}},
            NORVU_TEST_PROGRAM);
  auto offer = p.result("offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["version"], "2.2.5404") << *offer;
}

}  // namespace
}  // namespace norvu_test
