// Another user's program on the engine port, in the real program: the window never goes to it, and
// the user and the log learn who holds the port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/context.h"
#include "platform/posix/os_services.h"
#include "support/desktop_tools.h"
#include "support/e2e_harness.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;

const std::string kSplash(norvu_lib::config::kSplashUrl);

// Listens on the engine port as told and answers every request with 200 and a page that asks for
// the launch secret and sends whatever it got back; each request is printed, marked BROWSER when
// a web view sent it. "hidden": the listening socket is parked in a message on a socket pair and
// closed here, so that no process has it open (nobody can see or end its holder), and it never
// answers.
constexpr const char* kListener = R"PY(
import socket, sys, time
family = socket.AF_INET6 if sys.argv[1] == '6' else socket.AF_INET
s = socket.socket(family)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
# Connections of an engine that an earlier test ended may still wait out TIME_WAIT on the port;
# an engine it killed may take a moment to let go of it.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for attempt in range(300):
    try:
        s.bind((sys.argv[2], 8555))
        break
    except OSError:
        if attempt == 299:
            raise
        time.sleep(0.1)
s.listen(64)
if sys.argv[3] == 'hidden':
    a, b = socket.socketpair(socket.AF_UNIX)
    socket.send_fds(a, [b'x'], [s.fileno()])
    s.close()
    print('ready', flush=True)
    while True:
        time.sleep(60)
page = (b"<html><body><script>"
        b"window.norvu.invoke('engine_launch_secret', {}).then("
        b"function (v) { fetch('/report?secret=' + encodeURIComponent(v)); },"
        b"function (e) { fetch('/report?error=' + encodeURIComponent(String(e))); });"
        b"</script></body></html>")
print('ready', flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data = b''
        while b'\r\n\r\n' not in data:
            d = c.recv(4096)
            if not d:
                break
            data += d
        line = data.split(b'\r\n', 1)[0].decode('latin-1')
        print(('BROWSER ' if b'Mozilla' in data else 'PLAIN ') + line, flush=True)
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n'
                  b'Connection: close\r\n\r\n' % len(page) + page)
    except OSError:
        pass
    c.close()
)PY";

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string regex_escape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

TEST(EnginePortHolder, AnotherUsersListenerGetsNoWindowAndIsNamed) {
  const struct {
    const char* name;
    const char* family;
    const char* host;
    bool hidden;
  } cases[] = {
      {"127.0.0.1", "4", "127.0.0.1", false},
      {"[::1] only", "6", "::1", false},
      {"a holder nobody can see or end, on [::1]", "6", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NorvuProcess norvu({.control = EngineControl().heartbeat_ms(0), .start = false});
    const fs::path out = norvu.root() / "listener.out";
    Child listener(
        {which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
         "-c", kListener, c.family, c.host, c.hidden ? "hidden" : "serve"},
        {"PATH=/usr/bin:/bin"}, "/", out, norvu.root() / "listener.err");
    ASSERT_TRUE(poll_until([&] { return read_text(out).find("ready") != std::string::npos; }, 20s))
        << read_text(norvu.root() / "listener.err");
    norvu.start();

    const std::string holder = c.hidden ? "unknown" : std::to_string(listener.pid());
    const std::string text =
        fmt::format("Port 8555 is held by another program (pid {}, user nobody)", holder);
    ASSERT_TRUE(norvu.wait_log(regex_escape("Sidecar failed: " + text), 120s));
    EXPECT_TRUE(norvu.wait_log(
        R"(\[SIDECAR\] .*:8555 is held by pid )" + holder + " of user nobody, not by the engine",
        5s));
    if (std::string(c.family) == "4") {
      EXPECT_TRUE(norvu.wait_log(
          regex_escape(fmt::format("Leaving process PID={} on port 8555 alone: it runs as user "
                                   "nobody",
                                   listener.pid())),
          5s));
    }
    // The message: a second window of the program's name beside the main window.
    EXPECT_TRUE(poll_until([&] { return visible_windows(norvu.pid(), "norvu").size() >= 2; }, 20s))
        << "no message shown";
    // The splash page finishes loading in its own time, late on a busy machine: what the main
    // window loaded is judged once it has loaded something.
    EXPECT_TRUE(norvu.wait_window("main", "load-finished", 60s)) << "main loaded no page";

    // Long enough for a redirect and the page's call, had there been one.
    EXPECT_FALSE(
        poll_until([&] { return read_text(out).find("BROWSER") != std::string::npos; }, 8s))
        << "a web view reached the listener:\n"
        << read_text(out);
    bool splash = false;
    for (const auto& f : norvu.window_facts()) {
      if (f.value("label", "") != "main" || f.value("event", "") != "load-finished") continue;
      EXPECT_EQ(f.value("url", ""), kSplash) << "main loaded another page";
      splash = splash || f.value("url", "") == kSplash;
    }
    EXPECT_TRUE(splash) << "main stays on the splash page";

    // Nothing of another user was ended.
    EXPECT_TRUE(listener.running());
    norvu_lib::platform::posix::ProcFs proc;
    bool still_listening = false;
    for (const auto& s : proc.listening_sockets(8555)) still_listening |= s.uid == 65534;
    EXPECT_TRUE(still_listening);
  }
}

// Another user's program that keeps trying to take [::1]:8555, with and without address reuse, and
// listens there if it ever gets it; every request it gets and its failed tries are printed.
constexpr const char* kIpv6Taker = R"PY(
import socket, sys, time
deadline = time.time() + float(sys.argv[1])
tries = 0
print('started', flush=True)
while time.time() < deadline:
    for reuse in (False, True):
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            s.bind(('::1', 8555))
            s.listen(64)
        except OSError:
            tries += 1
            s.close()
            continue
        print('BOUND', flush=True)
        s.settimeout(0.2)
        while time.time() < deadline:
            try:
                c, _ = s.accept()
            except socket.timeout:
                continue
            print('REQUEST', c.recv(65536), flush=True)
            c.close()
    time.sleep(0.05)
print('tries', tries, flush=True)
)PY";

// The program as the test starts it, with "localhost" resolving to ::1 first, as Debian's own
// /etc/hosts has it: the mapping is bound over /etc/hosts in a mount namespace of the program's.
NorvuOptions with_ipv6_localhost_first(const fs::path& hosts, NorvuOptions options) {
  std::ofstream(hosts) << "::1 localhost ip6-localhost ip6-loopback\n127.0.0.1 localhost\n";
  options.args.insert(options.args.begin(), {"--mount", "--", "/bin/sh", "-c",
                                             "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                             hosts.string(), options.binary});
  options.binary = "/usr/bin/unshare";
  return options;
}

// A stranger that comes for [::1]:8555 once the engine answers, or once its page is shown, can
// neither bind it nor get a single request; the page's later requests reach the engine, and the
// launch secret goes to the engine's page alone.
TEST(EnginePortHolder, ALaterListenerOnIpv6LoopbackGetsNothing) {
  const fs::path scratch = fs::temp_directory_path() / fmt::format("norvu-hosts-{}", ::getpid());
  fs::create_directories(scratch);
  const struct {
    const char* name;
    bool after_page;
  } cases[] = {{"right after the engine answered", false}, {"after the page loaded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NorvuProcess norvu(with_ipv6_localhost_first(
        scratch / "hosts", {.control = EngineControl().heartbeat_ms(0).script(R"(
          report('secret', await invoke('engine_launch_secret', {}));
          for (let i = 0; i < 400; i++) {
            const r = await fetch('/api/v2/system/info?n=' + i, { cache: 'no-store' });
            report('fetch', r.status);
            await new Promise((done) => setTimeout(done, 50));
          })")}));
    if (c.after_page) {
      ASSERT_TRUE(norvu.wait_window("main", "load-finished", 120s, [](const Json& f) {
        return f.value("url", "").rfind("http://localhost:8555", 0) == 0;
      })) << "the engine's page never loaded";
    } else {
      ASSERT_TRUE(norvu.wait_log(R"(Engine answered after \d+ms)", 120s));
    }
    const fs::path out = norvu.root() / "taker.out";
    Child taker({which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                 "/usr/bin/python3", "-c", kIpv6Taker, "8"},
                {"PATH=/usr/bin:/bin"}, "/", out, norvu.root() / "taker.err");
    ASSERT_TRUE(poll_until([&] { return read_text(out).find("tries") != std::string::npos; }, 30s))
        << read_text(norvu.root() / "taker.err");
    EXPECT_EQ(read_text(out).find("BOUND"), std::string::npos) << read_text(out);
    EXPECT_EQ(read_text(out).find("REQUEST"), std::string::npos) << read_text(out);

    auto secret = norvu.engine().wait_result("secret", 60s);
    ASSERT_TRUE(secret);
    auto start = norvu.engine().wait_start(1, 10s);
    ASSERT_TRUE(start);
    EXPECT_EQ((*secret)["value"], (*start)["env"]["NORVU_LAUNCH_SECRET"]);
    // The page's requests after the stranger's tries reached the engine.
    ASSERT_TRUE(
        poll_until([&] { return norvu.engine().results_named("fetch").size() >= 200; }, 90s));
    for (const auto& r : norvu.engine().results_named("fetch")) EXPECT_EQ(r["value"], 200);
    bool main_left = false;
    for (const auto& f : norvu.window_facts()) {
      if (f.value("label", "") == "main" && f.value("event", "") == "load-finished") {
        const std::string url = f.value("url", "");
        // A load replaced before it had an address reports none.
        main_left |= !url.empty() && url != kSplash && url.rfind("http://localhost:8555", 0) != 0;
      }
    }
    EXPECT_FALSE(main_left) << "main showed a page that is neither the splash nor the engine's";
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

// The engine dies and another user's program takes 127.0.0.1:8555 in its place: in the monitor's
// next round the window goes back to the splash page and the user is told, once.
TEST(EnginePortHolder, AStrangerInTheDeadEnginesPlaceSendsTheWindowBackToTheSplash) {
  NorvuProcess norvu({.control = EngineControl().heartbeat_ms(0)});
  ASSERT_TRUE(norvu.wait_window("main", "load-finished", 120s, [](const Json& f) {
    return f.value("url", "").rfind("http://localhost:8555", 0) == 0;
  })) << "the engine's page never loaded";
  const std::size_t facts_before = norvu.window_facts().size();
  const fs::path out = norvu.root() / "listener.out";
  Child listener({which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                  "/usr/bin/python3", "-c", kListener, "4", "127.0.0.1", "serve"},
                 {"PATH=/usr/bin:/bin"}, "/", out, norvu.root() / "listener.err");
  ASSERT_TRUE(norvu.signal_engine(SIGKILL));
  ASSERT_TRUE(poll_until([&] { return read_text(out).find("ready") != std::string::npos; }, 40s))
      << read_text(norvu.root() / "listener.err");

  const std::string text =
      fmt::format("Port 8555 is held by another program (pid {}, user nobody)", listener.pid());
  ASSERT_TRUE(norvu.wait_log(regex_escape("[ENGINE-MONITOR] " + text), 30s));
  EXPECT_TRUE(poll_until(
      [&] {
        auto facts = norvu.window_facts();
        for (std::size_t i = facts_before; i < facts.size(); ++i) {
          if (facts[i].value("label", "") == "main" &&
              facts[i].value("event", "") == "load-finished" &&
              facts[i].value("url", "") == kSplash) {
            return true;
          }
        }
        return false;
      },
      20s))
      << "main did not go back to the splash page";
  EXPECT_TRUE(poll_until([&] { return visible_windows(norvu.pid(), "norvu").size() >= 2; }, 20s))
      << "no message shown";
  // Further rounds (every 2 s) find the stranger again and add no second message.
  EXPECT_FALSE(poll_until([&] { return visible_windows(norvu.pid(), "norvu").size() >= 3; }, 8s));
  EXPECT_EQ(read_text(out).find("BROWSER"), std::string::npos) << "a window reloaded the stranger";
  EXPECT_TRUE(listener.running());
}

}  // namespace
}  // namespace norvu_test
