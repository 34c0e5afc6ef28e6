// The POSIX process and socket services with real children: spawning with an explicit argument
// vector, environment, folder and redirections; status queries, waits and kills through pidfds;
// tree kills; LISTEN sockets by port; the port test after a TIME_WAIT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/engine_fixture.h"
#include "platform/posix/os_services.h"
#include "support/loopback.h"
#include "support/stand_in_child.h"

namespace pf = norvu_lib::platform;
using namespace norvu_test;

namespace {

// Process-wide service objects shared by every test in this file; the tests rely on no state
// inside them between tests.
pf::posix::PosixSpawner g_spawner;
pf::posix::ProcFs g_proc;
pf::posix::LoopbackNet g_net;

// child_argv gives the full argument vector, so its first element becomes the program and the rest
// its arguments; the environment holds only PATH, and tests add their own variables to it.
pf::ProcessSpec stand_in(const std::vector<std::string>& steps) {
  pf::ProcessSpec spec;
  auto argv = child_argv(steps);
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  return spec;
}

// The trailing "sh" becomes $0 of the script, so any extra arguments would start at $1.
pf::ProcessSpec sh(const std::string& script) {
  pf::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script, "sh"};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  return spec;
}

// Reads whitespace-separated numbers until the end or the first thing that is not one; a missing
// file gives an empty list, which the polls below treat as "not yet".
std::vector<uint32_t> read_pids(const fs::path& file) {
  std::vector<uint32_t> out;
  std::ifstream in(file);
  uint32_t p;
  while (in >> p) out.push_back(p);
  return out;
}

// A listening socket of our own on an ephemeral port, with SO_REUSEADDR as the engine's server
// sets it (a TIME_WAIT socket keeps its listener's flag); returns the fd and port.
std::pair<int, uint16_t> listen_here() {
  return loopback_listener(8);
}

// Each line of /proc/net/tcp holds the slot, the local and remote addresses in hex and the state,
// where "06" is TIME_WAIT; the local address ends in the port as four uppercase hex digits, so
// port 8080 is matched as ":1F90" in the last five characters. The header line never has state
// "06", and only the IPv4 table is read.
bool time_wait_on(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Eight bytes hold the largest form ":FFFF" and its terminating NUL.
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st;
    if (f >> sl >> local >> remote >> st && st == "06" && local.size() >= 5 &&
        local.compare(local.size() - 5, 5, want) == 0)
      return true;
  }
  return false;
}

}  // namespace

// Runs once plain and once with die_with_parent, to show that the option changes nothing else
// about the spawn.
TEST(ProcessServices, SpawnPassesArgvEnvFolderAndSharesOneLogFileForBothStreams) {
  for (bool dying : {false, true}) {
    SCOPED_TRACE(dying ? "dies with its parent" : "plain");
    ScratchDir dir;
    auto log = dir.path() / "child.log";
    auto out = norvu_lib::FileHandle::create_truncate(log);
    ASSERT_TRUE(out.ok());
    // Both standard streams write into the same log through two handles, and the expected text
    // holds every line in the order it was written, with nothing overwritten.
    auto err = out->duplicate();
    ASSERT_TRUE(err.ok());
    auto spec = stand_in(
        {"echo-args", "print", "E=${ONLY_HERE}", "echo-cwd", "stderr", "oops", "print", "after"});
    // Arguments go through unsplit and unexpanded: the space, the empty string and "$HOME;rm" come
    // back verbatim between the angle brackets in the log.
    spec.args.push_back("two words");
    spec.args.push_back("");
    spec.args.push_back("$HOME;rm");
    spec.env["ONLY_HERE"] = "yes";
    spec.cwd = dir.path();
    spec.out = pf::StdStream::file(std::make_shared<norvu_lib::FileHandle>(std::move(*out)));
    spec.err = pf::StdStream::file(std::make_shared<norvu_lib::FileHandle>(std::move(*err)));
    spec.die_with_parent = dying;
    auto child = g_spawner.spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = (*child)->wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->text(), "exit status: 0");
    // The cwd line must equal the scratch folder, so spec.cwd took effect; "E=yes" shows the added
    // variable reached the child.
    EXPECT_EQ(read_file(log),
              "<two words><><$HOME;rm>\nE=yes\n" + dir.path().string() + "\noops\nafter\n");
  }
}

// Detached means the child leads its own session and inherits no descriptor beyond its standard
// streams; the plain run shows the opposite for both.
TEST(ProcessServices, ADetachedChildLeadsASessionAndGetsNoDescriptorOfOursButItsStreams) {
  // As a careless library leaves one: no close-on-exec, well above the standard streams.
  const int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dev_null, 0);
  // F_DUPFD gives the lowest free descriptor at or above 200, and the copy does not carry
  // close-on-exec, so only the spawner itself can keep it from the child.
  const int leaked = ::fcntl(dev_null, F_DUPFD, 200);
  ::close(dev_null);
  ASSERT_GE(leaked, 200);
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "plain");
    ScratchDir dir;
    const auto log = dir.path() / "child.log";
    auto out = norvu_lib::FileHandle::create_truncate(log);
    ASSERT_TRUE(out.ok());
    auto spec =
        sh("read -r s < /proc/$$/stat; set -- $s; [ \"$6\" = $$ ] && echo leads || echo follows; "
           "[ -e /proc/$$/fd/$LEAKED ] && echo kept || echo none");
    spec.env["LEAKED"] = std::to_string(leaked);
    spec.out = pf::StdStream::file(std::make_shared<norvu_lib::FileHandle>(std::move(*out)));
    spec.detached = detached;
    auto child = g_spawner.spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = (*child)->wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(status.ok() && status->has_value());
    EXPECT_EQ((*status)->text(), "exit status: 0");
    EXPECT_EQ(read_file(log), detached ? "leads\nnone\n" : "follows\nkept\n");
  }
  ::close(leaked);

  // The two options contradict each other, so spawn must refuse the pair instead of picking one.
  auto both = sh("exit 0");
  both.detached = true;
  both.die_with_parent = true;
  EXPECT_FALSE(g_spawner.spawn(both).ok()) << "a child that runs on without us never ends with us";
}

// The thread that spawns the child exits at once and drops the child's handle with it; a dying
// child must end within 5 s, while a plain child must outlive both the thread and the handle.
TEST(ProcessServices, AChildThatDiesWithItsParentEndsWithTheThreadThatStartedIt) {
  for (bool dying : {false, true}) {
    SCOPED_TRACE(dying ? "dies with its parent" : "plain");
    uint32_t pid = 0;
    std::thread owner([&] {
      auto spec = stand_in({"sleep", "30000"});
      spec.die_with_parent = dying;
      auto child = g_spawner.spawn(spec);
      ASSERT_TRUE(child.ok()) << child.error();
      pid = (*child)->pid();
    });
    owner.join();
    ASSERT_NE(pid, 0u);
    const bool ended = poll_until([&] { return !process_alive(static_cast<pid_t>(pid)); }, 5s);
    EXPECT_EQ(ended, dying);
    // The plain child would otherwise keep running after the test, so it is ended by hand.
    if (!ended) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// try_wait answers at once, wait with a limit gives no status when the limit passes, and
// wait(std::nullopt) has no limit.
TEST(ProcessServices, StatusQueriesWaitsAndKillsGoThroughTheHandle) {
  auto child = g_spawner.spawn(stand_in({"sleep", "30000"}));
  ASSERT_TRUE(child.ok());
  auto& c = **child;
  auto now = c.try_wait();
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now->has_value());
  auto t0 = Clock::now();
  auto waited = c.wait(std::chrono::milliseconds(200));
  // The 10 ms of slack allows for the clock's resolution against the 200 ms limit.
  EXPECT_GE(Clock::now() - t0, 190ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->has_value());
  ASSERT_TRUE(c.kill().ok());
  auto ended = c.wait(std::nullopt);
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->text(), "signal: 9");
  // A death by signal 9 reads as 128 + 9 = 137, the code a shell would report.
  EXPECT_EQ((*ended)->shell_code(), 137);
  EXPECT_TRUE(c.kill().ok()) << "killing an ended child is no error";
  // The /proc entry is gone only once the child has been reaped, not merely killed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(c.pid())));

  auto code = g_spawner.spawn(stand_in({"exit", "7"}));
  ASSERT_TRUE(code.ok());
  auto st = (*code)->wait(std::chrono::milliseconds(10000));
  EXPECT_EQ((*st)->text(), "exit status: 7");
}

// A 32-bit count keeps only the low bits, turning 4,294,967,346 ms into 50 ms, so the wait would
// give up while the child still runs and status would hold no value.
TEST(ProcessServices, AWaitLimitBeyondWhatOnePollTakesIsStillHonoured) {
  // 2^32 + 50 ms: a limit that only fits a 64-bit count must not wrap to a 50 ms wait.
  auto child = g_spawner.spawn(stand_in({"sleep", "300"}));
  ASSERT_TRUE(child.ok());
  auto status = (*child)->wait(std::chrono::milliseconds(4'294'967'346LL));
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value()) << "the wait gave up while the child still ran";
  EXPECT_EQ((*status)->text(), "exit status: 0");
}

TEST(ProcessServices, SpawnRefusesWhatItCannotRunWithTheSystemsReason) {
  pf::ProcessSpec relative;
  relative.program = "sh";
  // A relative program name is refused; only the failure is checked here, not its text.
  EXPECT_FALSE(g_spawner.spawn(relative).ok());
  for (bool dying : {false, true}) {
    pf::ProcessSpec missing;
    missing.program = "/nonexistent/program";
    missing.die_with_parent = dying;
    auto r = g_spawner.spawn(missing);
    ASSERT_FALSE(r.ok());
    // A missing program reports the system's reason as its text, with die_with_parent on or off.
    EXPECT_EQ(r.error(), "No such file or directory");
  }
}

// The handle goes out of scope while the child still runs; a zombie keeps its /proc entry, so the
// entry disappearing shows that something reaped the child after it ended.
TEST(ProcessServices, ADroppedChildIsReapedWhenItEnds) {
  uint32_t pid = 0;
  {
    auto child = g_spawner.spawn(stand_in({"sleep", "300"}));
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
  }
  EXPECT_TRUE(poll_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s));
}

TEST(ProcessServices, KillTreeEndsEveryDescendantEvenOneThatKeepsForking) {
  ScratchDir dir;
  auto pids = dir.path() / "pids";
  // A child that starts a grandchild, which itself keeps starting short-lived children.
  auto spec = stand_in({"spawn-forker", pids.string(), "spawn-grandchild", pids.string(), "wait"});
  auto child = g_spawner.spawn(spec);
  ASSERT_TRUE(child.ok());
  // Both the forker and the grandchild append their pid to the file; waiting for two entries makes
  // sure the whole tree exists before the snapshot is taken.
  ASSERT_TRUE(poll_until([&] { return read_pids(pids).size() == 2; }, 5s));
  auto tree = g_proc.descendants((*child)->pid());
  EXPECT_GE(tree.size(), 2u);
  // The tree is killed from the child's pid alone; the checks below cover the pids from the file
  // and the earlier snapshot, not the short-lived children forked after it.
  g_proc.kill_tree((*child)->pid());
  auto st = (*child)->wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(st.ok() && st->has_value());
  for (uint32_t p : read_pids(pids)) {
    EXPECT_TRUE(poll_until([&] { return !process_alive(static_cast<pid_t>(p)); }, 5s)) << p;
  }
  for (uint32_t p : tree) {
    EXPECT_TRUE(poll_until([&] { return !process_alive(static_cast<pid_t>(p)); }, 5s)) << p;
  }
}

// Only processes that listen on the port count: the python server child is listed, while the
// client child and this process, both connected to it, are not.
TEST(ProcessServices, ListenersOfAPortAreTheListeningProcessesOnly) {
  ScratchDir dir;
  uint16_t port = ephemeral_port();
  auto ready = dir.path() / "ready";
  // A listener in a child process, and a second child that only connects to it as a client.
  auto server = g_spawner.spawn(
      sh("exec python3 -c 'import socket,sys,time\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
         "s.bind((\"127.0.0.1\"," +
         std::to_string(port) +
         ")); s.listen(4); open(sys.argv[1],\"w\").close()\n"
         "c,_=s.accept(); time.sleep(60)' " +
         ready.string()));
  ASSERT_TRUE(server.ok());
  // The server touches the ready file only after listen(), so the client below cannot connect too
  // early.
  ASSERT_TRUE(poll_until([&] { return fs::exists(ready); }, 10s));
  auto client =
      g_spawner.spawn(sh("exec python3 -c 'import socket,time\n"
                         "c=socket.create_connection((\"127.0.0.1\"," +
                         std::to_string(port) + ")); time.sleep(60)'"));
  ASSERT_TRUE(client.ok());
  // Our own process also connects as a client and must never be listed.
  ASSERT_TRUE(g_net.can_connect(port, std::chrono::milliseconds(500)));
  const uint32_t server_pid = (*server)->pid();
  EXPECT_TRUE(poll_until(
      [&] { return g_proc.port_listeners(port) == std::vector<uint32_t>{server_pid}; }, 5s));
  // Unlike listening_sockets in the test further down, port_listeners never lists this process,
  // even for a listener it owns.
  auto [own_fd, own_port] = listen_here();
  EXPECT_TRUE(g_proc.port_listeners(own_port).empty()) << "our own listener is never listed";
  ::close(own_fd);
  (void)(*server)->kill();
  (void)(*client)->kill();
  (void)(*server)->wait(std::nullopt);
  (void)(*client)->wait(std::nullopt);
}

// The side that closes first enters TIME_WAIT, so the server closing first leaves the TIME_WAIT on
// the listener's own port; port_is_free must then report the port as free.
TEST(ProcessServices, APortLeftInTimeWaitByAProbeReadsAsFree) {
  auto [fd, port] = listen_here();
  EXPECT_FALSE(g_net.port_is_free(port)) << "a listener takes the port";
  // The server side closes first, as the engine does after each "Connection: close" answer.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  char buf[8];
  // recv returning 0 shows the client saw the server's close before closing its own end.
  EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 0);
  ::close(client);
  ::close(fd);
  // Without a TIME_WAIT entry to test against, the test fails here instead of passing on nothing.
  ASSERT_TRUE(poll_until([&] { return time_wait_on(port); }, 2s)) << "no TIME_WAIT to test";
  EXPECT_TRUE(g_net.port_is_free(port));
}

TEST(ProcessServices, FindInPathSkipsEmptyAndRelativeEntries) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "bin");
  write_child_wrapper(dir.path() / "bin" / "tool", {"exit", "0"});
  std::ofstream(dir.path() / "bin" / "plain") << "not executable";
  // The PATH value holds two empty entries and the relative "relative" before the real folder; the
  // tool must still be found in that absolute folder.
  EXPECT_EQ(g_spawner.find_in_path("tool", "::relative:" + (dir.path() / "bin").string()),
            dir.path() / "bin" / "tool");
  // A file that exists but is not executable is not found, and an empty PATH finds nothing.
  EXPECT_FALSE(g_spawner.find_in_path("plain", (dir.path() / "bin").string()));
  EXPECT_FALSE(g_spawner.find_in_path("tool", ""));
}

// Two ways of listing listeners, the kernel's socket tables and socket diagnostics, must agree on
// each port and on the user that owns each socket.
TEST(ProcessServices, SocketDiagnosticsListTheListenersTheTablesList) {
  // On one port: a listener of ours on 127.0.0.1 with a client connected and accepted (the
  // accepted socket has the port too, but does not listen) and another user's listener on ::1.
  // Beside it, a listener on another port, which neither list names.
  auto [fd, port] = listen_here();
  auto [other_fd, other_port] = listen_here();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  auto server =
      g_spawner.spawn(sh("exec setpriv --reuid=65534 --regid=65534 --clear-groups python3 -c '"
                         "import socket,time\n"
                         "s=socket.socket(socket.AF_INET6); s.bind((\"::1\"," +
                         std::to_string(port) + ")); s.listen(4); time.sleep(60)'"));
  ASSERT_TRUE(server.ok());
  // The lambda takes its list by value and sorts it by address, so the two sources can be compared
  // whatever their order.
  auto sorted = [](std::vector<pf::ListeningSocket> v) {
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    return v;
  };
  std::vector<pf::ListeningSocket> tables;
  // The child's listener may not be up yet, so the tables are polled until both listeners appear.
  ASSERT_TRUE(poll_until(
      [&] {
        tables = sorted(pf::posix::socket_table_listeners(port));
        return tables.size() == 2;
      },
      10s));
  EXPECT_EQ(tables[0].address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(tables[0].uid, g_proc.own_user());
  EXPECT_EQ(tables[1].address, "[::1]:" + std::to_string(port));
  EXPECT_EQ(tables[1].uid, 65534u);
  auto diag = pf::posix::sock_diag_listeners(port);
  // A system without socket diagnostics fails here rather than skipping the comparison.
  ASSERT_TRUE(diag.has_value()) << "no socket diagnostics on this system";
  EXPECT_EQ(sorted(*diag), tables);
  auto other = pf::posix::sock_diag_listeners(other_port);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(sorted(*other), sorted(pf::posix::socket_table_listeners(other_port)));
  // The second port has only its own listener, so the first port's sockets never leak into its
  // list.
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ(other->front().address, "127.0.0.1:" + std::to_string(other_port));
  ::close(accepted);
  ::close(client);
  ::close(fd);
  ::close(other_fd);
  (void)(*server)->kill();
  (void)(*server)->wait(std::nullopt);
}

// listening_sockets gives each socket's address, owning user, inode and holder pids; exec through
// setpriv keeps the spawned pid, so the python listener's pid equals the one spawn returned.
TEST(ProcessServices, ListeningSocketsNameTheirAddressUserAndHoldersOverIPv4AndIPv6) {
  // Listeners of another user (tests run as root), one on each loopback address; a process of
  // ours connected as a client is no holder.
  const struct {
    const char* name;
    const char* family;
    const char* host;
    std::string shown;
  } cases[] = {
      {"IPv4", "AF_INET", "127.0.0.1", "127.0.0.1"},
      {"IPv6", "AF_INET6", "::1", "[::1]"},
  };
  for (const auto& c : cases) {
    uint16_t port = ephemeral_port();
    auto server = g_spawner.spawn(
        sh(std::string("exec setpriv --reuid=65534 --regid=65534 --clear-groups python3 -c '") +
           "import socket,time\n"
           "s=socket.socket(socket." +
           c.family + "); s.bind((\"" + c.host + "\"," + std::to_string(port) +
           ")); s.listen(4); time.sleep(60)'"));
    ASSERT_TRUE(server.ok()) << c.name;
    const uint32_t pid = (*server)->pid();
    std::vector<pf::ListeningSocket> sockets;
    EXPECT_TRUE(poll_until(
        [&] {
          sockets = g_proc.listening_sockets(port);
          return !sockets.empty();
        },
        10s))
        << c.name;
    ASSERT_EQ(sockets.size(), 1u) << c.name;
    // IPv6 addresses are shown in brackets before the port, IPv4 addresses without.
    EXPECT_EQ(sockets[0].address, c.shown + ":" + std::to_string(port)) << c.name;
    EXPECT_EQ(sockets[0].uid, 65534u) << c.name;
    EXPECT_NE(sockets[0].inode, 0u) << c.name;
    EXPECT_EQ(sockets[0].holders, std::vector<uint32_t>{pid}) << c.name;
    EXPECT_EQ(g_proc.process_user(pid), std::optional<uint32_t>(65534)) << c.name;
    (void)(*server)->kill();
    (void)(*server)->wait(std::nullopt);
    // Once the child is killed and reaped, its pid no longer exists, so process_user has no user
    // to report.
    EXPECT_FALSE(g_proc.process_user(pid)) << c.name << ": gone";
  }
  // Our own listener is listed too, as ours.
  auto [own_fd, own_port] = listen_here();
  // Unlike port_listeners, this listing includes this process's own listener, with our uid and
  // pid.
  auto own = g_proc.listening_sockets(own_port);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].uid, g_proc.own_user());
  EXPECT_EQ(own[0].holders, std::vector<uint32_t>{static_cast<uint32_t>(::getpid())});
  ::close(own_fd);
  EXPECT_EQ(g_proc.user_name(65534), "nobody");
  EXPECT_EQ(g_proc.user_name(0), "root");
  // An id with no account comes back as its decimal number instead of failing.
  EXPECT_EQ(g_proc.user_name(4242424), "4242424") << "no account: the number";
}
