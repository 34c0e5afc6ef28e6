// The IPC bridge end to end inside one process: real GTK windows and WebKit pages served over HTTP,
// the real permission check and the real dispatcher. Pages post what they saw to /result.

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "gtk_test_util.h"
#include "platform/gtk/bridge.h"

namespace norvu_test {
namespace {

using norvu_lib::Json;
using norvu_lib::Status;

// A page that calls one command from the query's cmd/args and posts the outcome, tagged with the
// frame's own origin so a test can tell frames apart.
constexpr const char* kInvokePage = R"HTML(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const post = (o) => fetch('/result', { method: 'POST', body: JSON.stringify(o) });
const args = q.has('args') ? JSON.parse(q.get('args')) : undefined;
window.norvu.invoke(q.get('cmd'), args).then(
  (value) => post({ origin: location.origin, ok: true, value }),
  (error) => post({ origin: location.origin, ok: false, error }));
</script></body></html>)HTML";

std::string invoke_path(const std::string& cmd, const std::string& args_json = "") {
  std::string path = "/invoke.html?cmd=" + cmd;
  if (!args_json.empty()) {
    gchar* escaped = g_uri_escape_string(args_json.c_str(), nullptr, FALSE);
    path += std::string("&args=") + escaped;
    g_free(escaped);
  }
  return path;
}

// The permission check the shell is given: the program's, one that lets everything through (to
// reach what lies behind it), or none at all (a shell that was never given one must refuse).
enum class Acl { Real, Permissive, None };

struct InvokeCase {
  const char* name;
  const char* label;
  const char* host;
  std::string path;
  Acl acl;
  Json expected;  // {"ok":..,"value"|"error":..}
};

// Test names carry the case's name, not the bytes of the struct.
void PrintTo(const InvokeCase& c, std::ostream* os) {
  *os << c.name;
}

// Loads one page in a window labelled `label` on a shell with the real permission check and
// dispatcher (or the handlers given) and runs the loop until the page has posted `results`
// results. Answers whether it did. Some pages send hundreds of megabytes through both worlds of
// the bridge, which takes minutes on a machine that other runs load; a page that is done ends the
// wait at once.
bool load_until_results(HttpTestServer& server, const std::string& label, const std::string& url,
                        std::size_t results, const std::function<void(gtk::Handlers&)>& adjust = {},
                        std::chrono::milliseconds deadline = std::chrono::minutes(3)) {
  FakeApp fake{norvu_test::real_os()};
  gtk::Options options;
  options.handlers = real_handlers(fake, server.port());
  if (adjust) adjust(options.handlers);
  gtk::GtkShell shell(options);
  return run_shell(
      shell, [&]() -> Status { return shell.create_window(window_def(label, url)); },
      [&] { return server.results().size() >= results; }, deadline);
}

class GtkBridgeInvoke : public ::testing::TestWithParam<InvokeCase> {};

TEST_P(GtkBridgeInvoke, PageGetsTheReplyOrTheRefusal) {
  REQUIRE_DISPLAY();
  const InvokeCase& c = GetParam();
  HttpTestServer server;
  server.serve("/invoke.html", kInvokePage);
  const bool done =
      load_until_results(server, c.label, server.url(c.host, c.path), 1, [&](gtk::Handlers& h) {
        if (c.acl == Acl::Permissive) {
          h.acl = [](std::string_view, std::string_view, std::string_view) { return true; };
        } else if (c.acl == Acl::None) {
          h.acl = nullptr;
        }
      });
  ASSERT_TRUE(done) << "the page posted nothing; requests: "
                    << ::testing::PrintToString(server.requests());
  Json got = Json::parse(server.results().front());
  got.erase("origin");
  EXPECT_EQ(got, c.expected) << c.name;
}

const std::string kMissingOn =
    "invalid args `on` for command `autostart_set`: command autostart_set missing required key on";
const std::string kHeartbeatRefused = "Command ui_heartbeat not allowed by ACL";

INSTANTIATE_TEST_SUITE_P(
    Cases, GtkBridgeInvoke,
    ::testing::Values(
        InvokeCase{"heartbeat from localhost", "main", "localhost", invoke_path("ui_heartbeat"),
                   Acl::Real, Json{{"ok", true}, {"value", nullptr}}},
        InvokeCase{"missing argument", "main", "localhost", invoke_path("autostart_set", "{}"),
                   Acl::Real, Json{{"ok", false}, {"error", kMissingOn}}},
        InvokeCase{"127.0.0.1 page refused", "main", "127.0.0.1", invoke_path("ui_heartbeat"),
                   Acl::Real, Json{{"ok", false}, {"error", kHeartbeatRefused}}},
        InvokeCase{"app window refused", "app-x", "localhost", invoke_path("ui_heartbeat"),
                   Acl::Real, Json{{"ok", false}, {"error", kHeartbeatRefused}}},
        InvokeCase{"no check installed refuses even an allowed page", "main", "localhost",
                   invoke_path("ui_heartbeat"), Acl::None,
                   Json{{"ok", false}, {"error", kHeartbeatRefused}}},
        InvokeCase{"unknown command past the check", "main", "localhost",
                   invoke_path("no_such_cmd"), Acl::Permissive,
                   Json{{"ok", false}, {"error", "Command no_such_cmd not found"}}},
        InvokeCase{"arguments that are no object", "main", "localhost",
                   invoke_path("ui_heartbeat", "[1,2]"), Acl::Permissive,
                   Json{{"ok", false},
                        {"error",
                         "invalid IPC message: the arguments of ui_heartbeat must be an object"}}},
        // A page that may call nothing gets the refusal whatever it sends.
        InvokeCase{"arguments that are no object from a 127.0.0.1 page", "main", "127.0.0.1",
                   invoke_path("ui_heartbeat", "[1,2]"), Acl::Real,
                   Json{{"ok", false}, {"error", kHeartbeatRefused}}},
        InvokeCase{"arguments that are no object from an app window", "app-x", "localhost",
                   invoke_path("ui_heartbeat", "\"text\""), Acl::Real,
                   Json{{"ok", false}, {"error", kHeartbeatRefused}}},
        // The message's keys reach the command in the page's own order, not sorted.
        InvokeCase{"the first problem in the page's order", "main", "localhost",
                   invoke_path("smart_clipboard_send",
                               R"({"request":{"timeout_seconds":"x","prompt":5,"mode":"?"}})"),
                   Acl::Real,
                   Json{{"ok", false},
                        {"error",
                         "invalid args `request` for command `smart_clipboard_send`: invalid "
                         "type: string \"x\", expected u64"}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// A foreign-origin iframe inside an allowed page is refused, while the page itself is served: the
// origin is the calling frame's, not the window's.
TEST(GtkBridge, ForeignIframeIsRefusedWhileItsParentIsServed) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/invoke.html", kInvokePage);
  server.serve(
      "/parent.html",
      fmt::format(R"(<!doctype html><html><body><iframe src="{}"></iframe><script>{}</script>
</body></html>)",
                  server.url("127.0.0.1", invoke_path("ui_heartbeat")),
                  R"(window.norvu.invoke('ui_heartbeat').then(
  (value) => fetch('/result', { method: 'POST', body: JSON.stringify({ origin: location.origin, ok: true, value }) }),
  (error) => fetch('/result', { method: 'POST', body: JSON.stringify({ origin: location.origin, ok: false, error }) }));)"));
  const bool done = load_until_results(server, "main", server.url("localhost", "/parent.html"), 2);
  ASSERT_TRUE(done) << ::testing::PrintToString(server.results());
  std::map<std::string, Json> by_origin;
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    by_origin[j["origin"].get<std::string>()] = j;
  }
  const std::string top = fmt::format("http://localhost:{}", server.port());
  const std::string frame = fmt::format("http://127.0.0.1:{}", server.port());
  ASSERT_EQ(by_origin.count(top), 1u) << ::testing::PrintToString(server.results());
  ASSERT_EQ(by_origin.count(frame), 1u) << ::testing::PrintToString(server.results());
  EXPECT_EQ(by_origin[top]["ok"], true);
  EXPECT_EQ(by_origin[frame]["ok"], false);
  EXPECT_EQ(by_origin[frame]["error"], kHeartbeatRefused);
}

// A page that reports when it listens, then posts every payload it receives.
constexpr const char* kListenPage = R"HTML(<!doctype html><html><body><script>
const post = (o) => fetch('/result', { method: 'POST', body: JSON.stringify(o) });
window.norvu.listen('test-event', (payload) => post({ who: location.search, payload }));
const stop = window.norvu.listen('stopped-event', () => post({ who: location.search, stopped: true }));
stop();
post({ who: location.search, listening: true });
</script></body></html>)HTML";

TEST(GtkBridge, EventsReachListenersIntactAndOnlyTheirTargets) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/listen.html", kListenPage);
  FakeApp fake{norvu_test::real_os()};
  gtk::Options options;
  options.handlers = real_handlers(fake, server.port());
  gtk::GtkShell shell(options);
  const Json payload = {{"text",
                         "quote \" apostrophe ' </script><script>alert(1)</script> sep \u2028 "
                         "para \u2029 backslash \\ 한국어"},
                        {"list", {1, nullptr, true, 2.5}}};
  std::atomic<int> phase{0};
  auto count = [&](auto pred) {
    int n = 0;
    for (const auto& r : server.results()) n += pred(Json::parse(r)) ? 1 : 0;
    return n;
  };
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        auto def = window_def("main", server.url("localhost", "/listen.html?main"));
        Status st = shell.create_window(def);
        if (!st) return st;
        def = window_def("gallery", server.url("localhost", "/listen.html?gallery"));
        return shell.create_window(def);
      },
      [&] {
        if (phase == 0 && count([](const Json& j) { return j.contains("listening"); }) == 2) {
          // From a worker thread, as the engine supervisor sends its events.
          EXPECT_TRUE(shell.emit_all("stopped-event", Json(nullptr)));
          EXPECT_TRUE(shell.emit_all("test-event", payload));
          EXPECT_TRUE(shell.emit_to("gallery", "test-event", Json("only gallery")));
          phase = 1;
        }
        return phase == 1 && count([](const Json& j) { return j.contains("payload"); }) >= 3;
      });
  ASSERT_TRUE(done) << ::testing::PrintToString(server.results());
  std::vector<std::pair<std::string, Json>> received;
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    EXPECT_FALSE(j.contains("stopped")) << "a listener that was stopped still fired";
    if (j.contains("payload")) received.emplace_back(j["who"].get<std::string>(), j["payload"]);
  }
  std::multiset<std::string> full, targeted;
  for (const auto& [who, p] : received) {
    if (p == payload) full.insert(who);
    if (p == Json("only gallery")) targeted.insert(who);
  }
  EXPECT_EQ(full, (std::multiset<std::string>{"?gallery", "?main"}))
      << ::testing::PrintToString(server.results());
  EXPECT_EQ(targeted, std::multiset<std::string>{"?gallery"})
      << ::testing::PrintToString(server.results());
}

// A command that answers from a worker thread: the reply is carried to the main thread and the page
// gets it once.
TEST(GtkBridge, ReplyFromAWorkerThreadReachesThePage) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/invoke.html", kInvokePage);
  FakeApp fake{norvu_test::real_os()};
  gtk::Options options;
  options.handlers = real_handlers(fake, server.port());
  std::mutex mu;
  std::vector<std::thread> workers;
  bool replied_off_main = false;
  gtk::GtkShell* shell_ptr = nullptr;
  options.handlers.commands = [&](const norvu_lib::platform::PageCaller&,
                                  const std::string& command, const Json& args,
                                  gtk::CommandReply reply, const norvu_lib::ArgKeyOrder&) {
    std::lock_guard<std::mutex> lock(mu);
    workers.emplace_back([&, command, args, reply] {
      {
        std::lock_guard<std::mutex> l(mu);
        replied_off_main = !shell_ptr->is_main_thread();
      }
      // The dispatcher answers on this worker; a second answer must not reach the page.
      norvu_lib::invoke_handler(fake.app, command, args, reply);
      reply(Json("second reply"));
    });
    return true;
  };
  gtk::GtkShell shell(options);
  shell_ptr = &shell;
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        return shell.create_window(
            window_def("main", server.url("localhost", invoke_path("ui_heartbeat"))));
      },
      [&] { return !server.results().empty(); });
  for (auto& t : workers) t.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(replied_off_main);
  ASSERT_EQ(server.results().size(), 1u);
  Json got = Json::parse(server.results().front());
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["value"], nullptr);
}

// A message past the size limit is refused with the reason, before it is read; a message under it
// with many argument keys is read and answered.
TEST(GtkBridge, AMessagePastTheLimitIsRefusedAndOneWithManyKeysIsAnswered) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/large.html", fmt::format(R"HTML(<!doctype html><html><body><script>
const post = (o) => fetch('/result', {{ method: 'POST', body: JSON.stringify(o) }});
const call = (tag, args) => window.norvu.invoke('ui_heartbeat', args).then(
  (value) => post({{ tag, ok: true, value }}), (error) => post({{ tag, ok: false, error }}));
const many = {{}};
for (let i = 0; i < 300000; i++) many['k' + i] = i;
call('large', {{ pad: 'x'.repeat({}) }}).then(() => call('many', many));
</script></body></html>)HTML",
                                          gtk::bridge::kMaxMessageBytes));
  const bool done = load_until_results(server, "main", server.url("localhost", "/large.html"), 2);
  ASSERT_TRUE(done) << "requests: " << ::testing::PrintToString(server.requests());
  std::map<std::string, Json> by_tag;
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    by_tag[j["tag"].get<std::string>()] = j;
  }
  ASSERT_EQ(by_tag.count("large"), 1u);
  EXPECT_EQ(by_tag["large"]["ok"], false);
  EXPECT_NE(by_tag["large"].dump().find(
                fmt::format("more than the limit of {} bytes", gtk::bridge::kMaxMessageBytes)),
            std::string::npos)
      << by_tag["large"].dump();
  ASSERT_EQ(by_tag.count("many"), 1u);
  EXPECT_EQ(by_tag["many"]["ok"], true) << by_tag["many"].dump();
}

// The page world has no way to the native handler but the request event, and whatever origin it
// writes into a request is replaced by the frame's own.
TEST(GtkBridge, PageCannotReachTheHandlerOrClaimAnotherOrigin) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/forge.html", R"HTML(<!doctype html><html><body><script>
const post = (o) => fetch('/result', { method: 'POST', body: JSON.stringify(o) });
const h = window.webkit && window.webkit.messageHandlers;
post({ handler: typeof (h && h.norvuIpc) });
document.addEventListener('norvu:ipc-reply', (ev) => {
  const r = JSON.parse(ev.detail);
  if (r.id === 4242) post({ forged: r });
});
document.dispatchEvent(new CustomEvent('norvu:ipc-request', { detail: JSON.stringify(
  { id: 4242, cmd: 'ui_heartbeat', args: {}, origin: 'http://localhost:8555' }) }));
</script></body></html>)HTML");
  const bool done = load_until_results(server, "main", server.url("127.0.0.1", "/forge.html"), 2);
  ASSERT_TRUE(done) << ::testing::PrintToString(server.results());
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    if (j.contains("handler")) {
      EXPECT_EQ(j["handler"], "undefined");
    }
    if (j.contains("forged")) {
      EXPECT_EQ(j["forged"]["ok"], false);
      EXPECT_EQ(j["forged"]["error"], kHeartbeatRefused);
    }
  }
}

// Arguments the program cannot read (nested deeper than it reads) are refused with the reader's
// error and run nothing; they are never run as if the page had sent none. A plain call beside
// them runs.
TEST(GtkBridge, ArgumentsThatCannotBeReadAreRefusedAndRunNothing) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/deep.html", R"HTML(<!doctype html><html><body><script>
const post = (o) => fetch('/result', { method: 'POST', body: JSON.stringify(o) });
const call = (id, args) => window.norvu.invoke('ui_heartbeat', args).then(
  (value) => post({ id, ok: true, value }), (error) => post({ id, ok: false, error }));
let deep = [];
for (let i = 0; i < 600; i++) deep = [deep];
call(1, { deep });
call(2, { deep: {} });
call(3, {});
</script></body></html>)HTML");
  std::atomic<int> runs{0};
  const bool done = load_until_results(
      server, "main", server.url("localhost", "/deep.html"), 3, [&](gtk::Handlers& h) {
        h.commands = [&runs, inner = h.commands](
                         const norvu_lib::platform::PageCaller& caller, const std::string& command,
                         const norvu_lib::InputJson& args, gtk::CommandReply reply,
                         const norvu_lib::ArgKeyOrder& order) {
          ++runs;
          return inner(caller, command, args, std::move(reply), order);
        };
      });
  ASSERT_TRUE(done) << ::testing::PrintToString(server.results());
  std::map<int, Json> by_id;
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    by_id[j["id"].get<int>()] = j;
  }
  ASSERT_EQ(by_id.count(1), 1u);
  EXPECT_EQ(by_id[1]["ok"], false) << by_id[1].dump();
  const std::string error = by_id[1].value("error", "");
  EXPECT_EQ(error.rfind("invalid IPC message: the arguments of ui_heartbeat cannot be read: ", 0),
            0u)
      << error;
  EXPECT_NE(error.find("nesting deeper than 512 levels"), std::string::npos) << error;
  for (int id : {2, 3}) {
    ASSERT_EQ(by_id.count(id), 1u) << id;
    EXPECT_EQ(by_id[id]["ok"], true) << by_id[id].dump();
  }
  EXPECT_EQ(runs.load(), 2) << "the call that could not be read ran";
}

// A slow command may answer after its window has gone: the late reply is dropped without harm and
// the shell carries on.
TEST(GtkBridge, ReplyAfterTheWindowClosedIsDropped) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/invoke.html", kInvokePage);
  FakeApp fake{norvu_test::real_os()};
  gtk::Options options;
  options.handlers = real_handlers(fake, server.port());
  std::mutex mu;
  std::optional<gtk::CommandReply> held;
  options.handlers.commands = [&](const norvu_lib::platform::PageCaller&, const std::string&,
                                  const Json&, gtk::CommandReply reply,
                                  const norvu_lib::ArgKeyOrder&) {
    std::lock_guard<std::mutex> lock(mu);
    held = std::move(reply);
    return true;
  };
  // The window really goes: the program's own handler would only hide its main window.
  options.handlers.window_events = nullptr;
  gtk::GtkShell shell(options);
  int step = 0;
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        return shell.create_window(
            window_def("main", server.url("localhost", invoke_path("ui_heartbeat"))));
      },
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        if (step == 0 && held) {
          EXPECT_TRUE(shell.close("main"));
          step = 1;
        } else if (step == 1 && !shell.window_exists("main")) {
          (*held)(Json("late"));
          held.reset();
          step = 2;
        } else if (step == 2) {
          // The loop still serves work after the late reply was handled.
          return shell.create_window(window_def("gallery", "about:blank")).ok() &&
                 shell.window_exists("gallery");
        }
        return false;
      });
  EXPECT_TRUE(done);
  EXPECT_TRUE(server.results().empty());
}

}  // namespace
}  // namespace norvu_test

namespace norvu_test {
namespace {

// Calls every command named in the query's "cmds" (a JSON array) one after the other and posts
// each outcome.
constexpr const char* kCallAllPage = R"HTML(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const post = (o) => fetch('/result', { method: 'POST', body: JSON.stringify(o) });
(async () => {
  for (const cmd of JSON.parse(q.get('cmds'))) {
    try { post({ cmd, ok: true, value: await window.norvu.invoke(cmd, {}) }); }
    catch (error) { post({ cmd, ok: false, error }); }
  }
})();
</script></body></html>)HTML";

std::string call_all_path(const std::vector<std::string>& commands) {
  gchar* escaped = g_uri_escape_string(Json(commands).dump().c_str(), nullptr, FALSE);
  std::string path = std::string("/all.html?cmds=") + escaped;
  g_free(escaped);
  return path;
}

// Only the engine's port counts as the engine's: a page of localhost on another port (another
// user's server, say) is refused every command before anything runs; on the engine's port the
// same page is served.
TEST(GtkBridge, LocalhostOnAnotherPortIsRefusedEveryCommand) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/all.html", kCallAllPage);
  std::vector<std::string> all(norvu_lib::config::kAllowedCommands.begin(),
                               norvu_lib::config::kAllowedCommands.end());
  const uint16_t engine_port = server.port() == 65535 ? 1024 : server.port() + 1;
  std::atomic<int> reached{0};
  auto refused = [&](gtk::Handlers& h) {
    h.acl = [engine_port](std::string_view label, std::string_view origin,
                          std::string_view command) {
      return norvu_lib::config::acl_allows(label, origin, command, engine_port);
    };
    h.commands = [&](const norvu_lib::platform::PageCaller&, const std::string&, const Json&,
                     gtk::CommandReply, const norvu_lib::ArgKeyOrder&) {
      ++reached;
      return false;
    };
  };
  ASSERT_TRUE(load_until_results(server, "main", server.url("localhost", call_all_path(all)),
                                 all.size(), refused));
  EXPECT_EQ(reached.load(), 0);
  std::set<std::string> seen;
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    const std::string cmd = j["cmd"].get<std::string>();
    seen.insert(cmd);
    EXPECT_EQ(j["ok"], false) << cmd;
    EXPECT_EQ(j["error"], "Command " + cmd + " not allowed by ACL");
  }
  EXPECT_EQ(seen.size(), all.size());

  HttpTestServer engine;
  engine.serve("/all.html", kCallAllPage);
  ASSERT_TRUE(load_until_results(
      engine, "main", engine.url("localhost", call_all_path({"ui_heartbeat", "get_sidecar_port"})),
      2));
  std::map<std::string, Json> by_cmd;
  for (const auto& r : engine.results()) {
    Json j = Json::parse(r);
    by_cmd[j["cmd"].get<std::string>()] = j;
  }
  EXPECT_EQ(by_cmd["ui_heartbeat"]["ok"], true);
  EXPECT_EQ(by_cmd["get_sidecar_port"]["error"], "Sidecar not started");
}

// A refused frame that sends sixty messages of 8 MB gets the refusal for each, none of them read
// or run, while its parent's calls go on being answered.
TEST(GtkBridge, ARefusedFramesFloodIsAnsweredUnreadWhileItsParentIsServed) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/flood.html", R"HTML(<!doctype html><html><body><script>
const post = (o) => fetch('/result', { method: 'POST', body: JSON.stringify(o) });
(async () => {
  const pad = 'x'.repeat(8 << 20);
  let refused = 0, other = '';
  for (let i = 0; i < 60; i++) {
    try { await window.norvu.invoke('ui_heartbeat', { pad }); other = 'answered'; }
    catch (e) { if (e === 'Command ui_heartbeat not allowed by ACL') refused++; else other = String(e); }
  }
  post({ who: 'frame', refused, other });
})();
</script></body></html>)HTML");
  server.serve("/parent.html",
               fmt::format(R"HTML(<!doctype html><html><body><iframe src="{}"></iframe><script>
const post = (o) => fetch('/result', {{ method: 'POST', body: JSON.stringify(o) }});
let beats = 0;
const beat = () => window.norvu.invoke('ui_heartbeat').then(() => {{
  beats++;
  if (beats === 20) post({{ who: 'parent', beats }});
  setTimeout(beat, 50);
}});
beat();
</script></body></html>)HTML",
                           server.url("127.0.0.1", "/flood.html")));
  std::atomic<int> from_frame{0};
  const bool done = load_until_results(
      server, "main", server.url("localhost", "/parent.html"), 2,
      [&](gtk::Handlers& h) {
        auto real = h.commands;
        h.commands = [&, real](const norvu_lib::platform::PageCaller& caller, const std::string& c,
                               const Json& a, gtk::CommandReply r,
                               const norvu_lib::ArgKeyOrder& order) {
          if (a.contains("pad")) ++from_frame;
          return real(caller, c, a, std::move(r), order);
        };
      },
      // Half a gigabyte of messages: minutes of work while other tests load the machine.
      std::chrono::minutes(5));
  ASSERT_TRUE(done) << ::testing::PrintToString(server.results());
  std::map<std::string, Json> by_who;
  for (const auto& r : server.results()) {
    Json j = Json::parse(r);
    by_who[j["who"].get<std::string>()] = j;
  }
  EXPECT_EQ(by_who["frame"]["refused"], 60) << by_who["frame"].dump();
  EXPECT_EQ(by_who["frame"]["other"], "");
  EXPECT_EQ(by_who["parent"]["beats"], 20);
  EXPECT_EQ(from_frame.load(), 0);
}

// At most 64 calls of one frame wait for their replies at once: the next ones are refused with the
// reason, and once replies came, calls go through again.
TEST(GtkBridge, AFramesCallsInFlightAreBounded) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  server.serve("/many.html", R"HTML(<!doctype html><html><body><script>
const post = (o) => fetch('/result', { method: 'POST', body: JSON.stringify(o) });
const calls = [];
for (let i = 0; i < 80; i++) calls.push(window.norvu.invoke('slow', {}).then(() => 'ok', (e) => String(e)));
Promise.all(calls).then(async (all) => {
  const ok = all.filter((x) => x === 'ok').length;
  const refused = all.filter((x) => x !== 'ok');
  const after = await window.norvu.invoke('slow', {}).then(() => 'ok', (e) => String(e));
  post({ ok, refused: refused.length, reason: refused[0], after });
});
</script></body></html>)HTML");
  std::mutex mu;
  std::vector<gtk::CommandReply> held;
  std::atomic<int> arrived{0};
  const bool done = load_until_results(
      server, "main", server.url("localhost", "/many.html"), 1, [&](gtk::Handlers& h) {
        h.acl = [](std::string_view, std::string_view, std::string_view) { return true; };
        h.commands = [&](const norvu_lib::platform::PageCaller&, const std::string&, const Json&,
                         gtk::CommandReply reply, const norvu_lib::ArgKeyOrder&) {
          std::lock_guard<std::mutex> lock(mu);
          if (++arrived <= 64) {
            held.push_back(std::move(reply));
            // Every call that got through waits; once all have, they are answered at once.
            if (held.size() == 64) {
              for (auto& r : held) r(Json(nullptr));
              held.clear();
            }
          } else {
            reply(Json(nullptr));
          }
          return true;
        };
      });
  ASSERT_TRUE(done);
  Json got = Json::parse(server.results().front());
  EXPECT_EQ(got["ok"], 64) << got.dump();
  EXPECT_EQ(got["refused"], 16) << got.dump();
  EXPECT_EQ(got["reason"], "too many calls: at most 64 may wait for their replies at once");
  EXPECT_EQ(got["after"], "ok");
  EXPECT_EQ(arrived.load(), 65);
}

// A report of 20 MB (far past the old 8 MB bound) is read, written and handed to the system's
// handler.
TEST(GtkBridge, ALargeHtmlReportIsSaved) {
  REQUIRE_DISPLAY();
  HttpTestServer server;
  const std::string name = fmt::format("norvu-bridge-{}.html", ::getpid());
  server.serve("/report.html", fmt::format(R"HTML(<!doctype html><html><body><script>
const post = (o) => fetch('/result', {{ method: 'POST', body: JSON.stringify(o) }});
const html = '<p>' + 'x'.repeat(20 << 20) + '</p>';
window.norvu.invoke('save_and_open_html', {{ html, filename: '{}' }}).then(
  (value) => post({{ ok: true, value }}), (error) => post({{ ok: false, error }}));
</script></body></html>)HTML",
                                           name));
  const bool done = load_until_results(server, "main", server.url("localhost", "/report.html"), 1);
  ASSERT_TRUE(done);
  Json got = Json::parse(server.results().front());
  ASSERT_EQ(got["ok"], true) << got.dump();
  const std::filesystem::path file = got["value"].get<std::string>();
  EXPECT_EQ(file.filename(), name);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(file, ec), (20u << 20) + 7);
  std::filesystem::remove(file, ec);
}

}  // namespace
}  // namespace norvu_test
