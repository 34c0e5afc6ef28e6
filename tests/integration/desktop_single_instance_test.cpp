// Single instance with real processes: this test binary re-executes itself as the later launch
// (or as a raw client, or as a first copy that is then killed).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/os.h"
#include "platform/posix/single_instance.h"
#include "support//engine_control.h"
#include "support/fake_os.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using norvu_lib::Json;
using norvu_lib::platform::posix::SecondLaunch;
using norvu_lib::platform::posix::SingleInstance;
using Clock = std::chrono::steady_clock;

// --- the child side, chosen by NORVU_SI_HELPER before any test runs ---

// A client that speaks the hand-over's wire form without the service's own checks, so that it
// can be run as another user.
int raw_client(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy copies at most sizeof sun_path - 1 bytes into the zero-initialised address, so a path
  // that is too long is cut short and the last byte stays a terminator.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // Exit code 13 means the socket could not be reached at all. The tests keep this apart from 11,
  // which means the socket was reached but nothing was confirmed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 13;
  std::string body = R"({"args":["/opt/norvu/norvu","norvu://from-raw"],"cwd":"/"})";
  // The body length goes big-endian into the last two header bytes, and the first two stay zero.
  // For example, a 300-byte body gives {0, 0, 1, 44}.
  unsigned char head[4] = {0, 0, static_cast<unsigned char>(body.size() >> 8),
                           static_cast<unsigned char>(body.size() & 0xFF)};
  // With MSG_NOSIGNAL, a peer that has already closed makes send return an error. Without it, a
  // SIGPIPE would kill this helper before it could exit with 11.
  if (::send(fd, head, 4, MSG_NOSIGNAL) != 4) return 11;
  if (::send(fd, body.data(), body.size(), MSG_NOSIGNAL) != ssize_t(body.size())) return 11;
  // The helper waits three seconds for the answer. A listener that accepts but never confirms
  // makes recv fail on this timeout, which also ends in 11.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char ack = 0;
  // Success needs exactly one received byte, and that byte must be 1. A connection closed without
  // a byte (recv returns 0) also counts as unanswered.
  return ::recv(fd, &ack, 1, 0) == 1 && ack == 1 ? 0 : 11;
}

// Run as another user: holds the lock and listens where the first copy would, takes one
// connection and writes how many bytes it was sent to NORVU_SI_REPORT.
int foreign_listener(const fs::path& dir) {
  // The lock descriptor is never closed, so the exclusive lock stays held until this process
  // exits.
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // With LOCK_NB, a lock already held elsewhere fails at once with code 30 instead of blocking the
  // helper.
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 30;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "instance.sock").c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file inside the folder. Codes 31 to 34 each mark one failed step,
  // so an exit of 0 means every step passed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
    return 31;
  ::close(::open(std::getenv("NORVU_SI_READY"), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
  // The ready file is created only after listen succeeds, so the test starts its launch only once
  // this socket accepts connections. After that the launch has up to 15 seconds to connect.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 15000) != 1) return 32;
  int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return 33;
  // The receive timeout bounds the read loop below. The loop ends when the peer closes (recv
  // returns 0) or after three quiet seconds (recv fails), whichever comes first.
  timeval tv{3, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t got = 0;
  char buf[4096];
  // Every byte the peer sends is counted, whatever it contains. A launch that refuses this
  // listener sends nothing and leaves the count at 0.
  for (ssize_t n; (n = ::recv(conn, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  const std::string text = std::to_string(got);
  // The report holds only the decimal count, such as "0", with no newline, so the test can compare
  // the whole file text.
  int report = ::open(std::getenv("NORVU_SI_REPORT"), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (report < 0 || ::write(report, text.data(), text.size()) != ssize_t(text.size())) return 34;
  ::close(report);
  return 0;
}

// Runs one child role and returns its exit code, which the test reads back through Child::wait.
// Modes "raw" and "foreign" never touch SingleInstance. Every other mode calls acquire with the
// arguments from NORVU_SI_ARGS and the working folder the spawner chose.
int helper_main(const std::string& mode) {
  const char* dir = std::getenv("NORVU_SI_DIR");
  if (mode == "raw") return raw_client((fs::path(dir) / "instance.sock").string());
  if (mode == "foreign") return foreign_listener(dir);
  SingleInstance instance(dir);
  std::vector<std::string> args;
  // Without NORVU_SI_ARGS the argument list stays empty. Every hand-over child spawned below sets
  // it.
  if (const char* a = std::getenv("NORVU_SI_ARGS"))
    args = Json::parse(a).get<std::vector<std::string>>();
  char cwd[4096] = {};
  // getcwd returns the folder posix_spawn changed into, with symlinks resolved. That is why the
  // first test compares it against fs::canonical.
  if (!::getcwd(cwd, sizeof cwd)) return 14;
  // An error result from acquire means no role was taken, and the helper exits with 12.
  auto role = instance.acquire(args, cwd);
  if (!role) return 12;
  // In hold mode a Primary copy never returns. It creates the ready file and then sleeps in pause,
  // so its lock and socket stay in place until the test kills it. A hold child that is not Primary
  // falls through to the ordinary exit codes.
  if (mode == "hold" && *role == SingleInstance::Role::Primary) {
    int fd = ::open(std::getenv("NORVU_SI_READY"), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ::close(fd);
    for (;;) ::pause();
  }
  // Each role has its own exit code: Secondary 0 (handed over), Primary 10, Unanswered 11. Code 15
  // is reached only for a role value outside these three.
  switch (*role) {
    case SingleInstance::Role::Secondary:
      return 0;
    case SingleInstance::Role::Primary:
      return 10;
    case SingleInstance::Role::Unanswered:
      return 11;
  }
  return 15;
}

// Runs during static initialisation, before the test framework's main. A process started with
// NORVU_SI_HELPER becomes the helper and leaves through _Exit, which skips static destructors and
// atexit handlers, so it never runs or reports a test.
[[maybe_unused]] const bool kHelperRan = [] {
  if (const char* mode = std::getenv("NORVU_SI_HELPER")) std::_Exit(helper_main(mode));
  return false;
}();

// --- the test side ---

struct Child {
  pid_t pid = -1;
  // Exit code, or none when it did not end before the deadline (it is then killed).
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      // Polls every 5 ms instead of blocking, so the deadline can be kept. A child ended by a
      // signal reads as 128 plus the signal, so a SIGKILLed helper gives 137, apart from the
      // helper's own codes.
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // Past the deadline the child is killed and reaped, so no stray helper outlives the test. The
    // nullopt result never equals any expected code.
    return std::nullopt;
  }
};

// The child inherits the whole parent environment, with the mode, the folder and any extra
// NAME=value pairs appended after the inherited entries.
std::vector<std::string> helper_env(const std::string& mode, const fs::path& dir,
                                    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("NORVU_SI_HELPER=" + mode);
  env.push_back("NORVU_SI_DIR=" + dir.string());
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The returned pointers point into the strings of v, so v must outlive them and must not grow in
// the meantime. The trailing nullptr ends the array, as posix_spawn and execve require.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Child spawn_helper(const std::string& mode, const fs::path& dir, const fs::path& cwd,
                   const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // Re-executing /proc/self/exe starts this same test binary, whose static initialiser then turns
  // it into the helper.
  std::vector<std::string> argv_s{"/proc/self/exe"};
  auto env_s = helper_env(mode, dir, extra);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child starts in cwd, which the helper then passes to acquire as its working folder.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Child c;
  // The string vectors stay alive until after this call, because they hold the storage the pointer
  // arrays point into.
  EXPECT_EQ(::posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

// A helper run as an unprivileged user (tests run as root).
Child spawn_as(const std::string& mode, uid_t uid, gid_t gid, const fs::path& dir,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // Everything the child needs is prepared before fork, so between fork and execve the child only
  // changes identity and execs.
  std::vector<std::string> argv_s{"norvu_integration_tests"};
  auto env_s = helper_env(mode, dir, extra);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    // Supplementary groups and the group are dropped before the user: once setuid gives up root,
    // setgid and setgroups are no longer permitted. Exit 20 marks a failed identity change and 21
    // a failed execve.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(20);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(21);
  }
  return c;
}

// Each test gets a fresh folder tree under the temp directory. root_ holds the test's own files
// and the child's working folder, and dir_ is the single-instance folder itself.
class SingleInstanceProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket's path must fit a Unix socket address.
    static int n = 0;
    // The pid and a per-process counter keep names apart between concurrent test binaries and
    // between tests of one binary, while keeping them short. For example, pid 812 running its
    // third test gives norvu-si812-3.
    root_ = fs::temp_directory_path() /
            ("norvu-si" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    // Clears anything an earlier crashed run with the same name left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "cwd");
    // dir_ is not created here, because acquire must create it and one test puts a symlink in its
    // place.
    dir_ = root_ / "run";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts listening and collects hand-overs.
  void listen(SingleInstance& si) {
    // The callback may run on a thread other than the test's. Every access to launches_ therefore
    // holds mu_, and notify_all wakes wait_launches.
    auto listening = si.listen([this](SecondLaunch l) {
      std::lock_guard lock(mu_);
      launches_.push_back(std::move(l));
      cv_.notify_all();
    });
    ASSERT_TRUE(listening.ok()) << listening.error();
  }
  bool wait_launches(std::size_t n) {
    std::unique_lock lock(mu_);
    // Returns false when fewer than n hand-overs arrived within ten seconds. The predicate also
    // covers a notify that came before the wait and spurious wake-ups.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= n; });
  }

  // The process's own services, handed to what the test runs.
  const norvu_lib::platform::OsServices os_ = norvu_test::real_os();
  fs::path root_, dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecondLaunch> launches_;
};

TEST_F(SingleInstanceProcesses, ASecondProcessHandsItsArgumentsAndFolderToTheFirstAndEndsWithZero) {
  SingleInstance first(dir_);
  // The first copy takes the lock and listens before any child runs, so the child can only become
  // Secondary.
  auto role = first.acquire({"/opt/norvu/norvu"}, "/");
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::Primary);
  listen(first);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // acquire created the missing folder with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The arguments carry a space, non-ASCII letters, both kinds of quote and a dollar sign, so any
  // splitting or escaping on the way would show up as a mismatch.
  const std::vector<std::string> args = {"/opt/norvu/norvu", "norvu://app/notes", "two words",
                                         "ünï\"'$"};
  auto child =
      spawn_helper("handover", dir_, root_ / "cwd", {{"NORVU_SI_ARGS", Json(args).dump()}});
  // The hand-over is awaited on its own below rather than assumed from the child's exit code.
  EXPECT_EQ(child.wait(), std::optional<int>(0));
  ASSERT_TRUE(wait_launches(1));
  std::lock_guard lock(mu_);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].args, args);
  // Both sides are canonical because the temp folder may reach the child's folder through a
  // symlink, and the child's getcwd resolves it.
  EXPECT_EQ(fs::path(launches_[0].cwd), fs::canonical(root_ / "cwd"));
}

TEST_F(SingleInstanceProcesses, TheSocketOfAKilledFirstCopyIsReplaced) {
  const fs::path ready = root_ / "ready";
  // The hold child becomes Primary and then sleeps. Its ready file shows that the lock and the
  // socket are in place.
  auto holder = spawn_helper("hold", dir_, root_, {{"NORVU_SI_READY", ready.string()}});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(ready) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));
  ::kill(holder.pid, SIGKILL);
  // SIGKILL gives the child no chance to clean up, so its socket file remains after it has been
  // reaped.
  holder.wait();
  ASSERT_TRUE(fs::exists(dir_ / "instance.sock"));  // left behind

  // A new first copy must take over the stale socket path. The hand-over below succeeds only if
  // listen replaced the dead socket with a live one.
  SingleInstance next(dir_);
  auto role = next.acquire({"/opt/norvu/norvu"}, "/");
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::Primary);
  listen(next);
  auto child =
      spawn_helper("handover", dir_, root_, {{"NORVU_SI_ARGS", R"(["/opt/norvu/norvu"])"}});
  EXPECT_EQ(child.wait(), std::optional<int>(0));
  EXPECT_TRUE(wait_launches(1));
}

TEST_F(SingleInstanceProcesses, APeerOfAnotherUserIsRefused) {
  SingleInstance first(dir_);
  auto role = first.acquire({"/opt/norvu/norvu"}, "/");
  ASSERT_TRUE(role.ok() && *role == SingleInstance::Role::Primary);
  listen(first);
  // Open the folder and socket so the stranger reaches the socket at all; only the peer check
  // stands in its way.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(dir_ / "instance.sock", fs::perms::all);

  // uid and gid 65534 run the raw client as a different user.
  auto stranger = spawn_as("raw", 65534, 65534, dir_);
  EXPECT_EQ(stranger.wait(), std::optional<int>(11));  // connected, never confirmed

  // The first copy goes on serving its own user.
  auto own = spawn_helper("raw", dir_, root_);
  EXPECT_EQ(own.wait(), std::optional<int>(0));
  ASSERT_TRUE(wait_launches(1));
  std::lock_guard lock(mu_);
  ASSERT_EQ(launches_.size(), 1u);  // only our own user's hand-over
  EXPECT_EQ(launches_[0].args.back(), "norvu://from-raw");
}

TEST_F(SingleInstanceProcesses, ALaunchNeverHandsItsArgumentsToASocketOfAnotherUser) {
  // A stranger got in first: it holds the lock and listens where the first copy would.
  fs::create_directories(dir_);
  // The folder is made writable for all, so the stranger, running as another user, can create the
  // lock and the socket in it.
  fs::permissions(dir_, fs::perms::all);
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  // shared holds the ready and report files, which the stranger creates and the test reads.
  fs::permissions(shared, fs::perms::all);
  const fs::path ready = shared / "ready", report = shared / "report";
  auto stranger =
      spawn_as("foreign", 65534, 65534, dir_,
               {{"NORVU_SI_READY", ready.string()}, {"NORVU_SI_REPORT", report.string()}});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(ready) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready)) << "the stranger never listened";

  // This launch finds the lock taken and a listener in place. It must still end Unanswered, with a
  // detail naming the owner, and must not send its arguments.
  SingleInstance launch(dir_);
  auto role = launch.acquire({"/opt/norvu/norvu", "norvu://app/private"}, "/home/me");
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::Unanswered);
  EXPECT_NE(launch.detail().find("belongs to another user"), std::string::npos) << launch.detail();
  // The stranger exits 0 only after writing its count, which happens once the launch closes or its
  // three-second read ends.
  EXPECT_EQ(stranger.wait(), std::optional<int>(0));
  EXPECT_EQ(norvu_test::read_file(report), "0") << "bytes the stranger was sent";
}

TEST_F(SingleInstanceProcesses, SilentOrMalformedClientsDoNotBlockLaterLaunches) {
  SingleInstance first(dir_);
  ASSERT_TRUE(first.acquire({"/opt/norvu/norvu"}, "/").ok());
  listen(first);
  auto connect = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ / "instance.sock").c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Three connections stall the service in different ways: one sends nothing, one sends only a
  // header, and one sends a header followed by text that is not JSON.
  int silent = connect();
  int oversized = connect();
  unsigned char huge[4] = {0x7F, 0xFF, 0xFF, 0xFF};
  // Only the four header bytes are sent, and no body ever follows.
  ASSERT_EQ(::send(oversized, huge, 4, MSG_NOSIGNAL), 4);
  int garbage = connect();
  const std::string junk("\x00\x00\x00\x05{oops", 9);
  ASSERT_EQ(::send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));

  // A real launch that arrives behind the three must still be answered.
  auto child =
      spawn_helper("handover", dir_, root_, {{"NORVU_SI_ARGS", R"(["/opt/norvu/norvu","x"])"}});
  EXPECT_EQ(child.wait(), std::optional<int>(0));
  ASSERT_TRUE(wait_launches(1));
  // The malformed ones were dropped without a confirmation.
  for (int fd : {oversized, garbage}) {
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b = 0;
    // recv returning 0 (closed) and -1 (the three-second timeout) both mean that no confirmation
    // byte arrived.
    EXPECT_LE(::recv(fd, &b, 1, 0), 0);
  }
  for (int fd : {silent, oversized, garbage}) ::close(fd);
  std::lock_guard lock(mu_);
  // Only the well-formed launch reached the callback.
  EXPECT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].args, (std::vector<std::string>{"/opt/norvu/norvu", "x"}));
}

TEST_F(SingleInstanceProcesses, ALaunchIsAnsweredWhileManyPeersHoldTheirConnectionsSilent) {
  SingleInstance first(dir_);
  ASSERT_TRUE(first.acquire({"/opt/norvu/norvu"}, "/").ok());
  listen(first);
  const std::string socket_path = (dir_ / "instance.sock").string();
  auto connect = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Silent peers, some that stop after a part of the length, and more of them than the service
  // reads at once; served one after another, they would outlast the later launch's wait.
  std::vector<int> held;
  // For i % 3 == 1 (i = 1, 4, 7 … 97), 33 peers send two of the four header bytes and stop. The
  // other 67 send nothing at all.
  for (int i = 0; i < 100; ++i) {
    int fd = connect();
    if (i % 3 == 1) {
      EXPECT_EQ(::send(fd, "\x00\x00", 2, MSG_NOSIGNAL), 2);
    }
    held.push_back(fd);
  }

  auto child =
      spawn_helper("handover", dir_, root_, {{"NORVU_SI_ARGS", R"(["/opt/norvu/norvu","y"])"}});
  // The launch is answered while all 100 connections stay open.
  EXPECT_EQ(child.wait(), std::optional<int>(0));
  ASSERT_TRUE(wait_launches(1));

  // Each silent peer is dropped when its own window ends, unanswered.
  const int last = held.back();
  timeval tv{10, 0};
  ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b = 0;
  EXPECT_EQ(::recv(last, &b, 1, 0), 0) << "the connection was closed without an answer";
  for (int fd : held) ::close(fd);
  std::lock_guard lock(mu_);
  ASSERT_EQ(launches_.size(), 1u);
  // Nothing the held peers sent turned into a launch.
  EXPECT_EQ(launches_[0].args, (std::vector<std::string>{"/opt/norvu/norvu", "y"}));
}

TEST_F(SingleInstanceProcesses, AHandOverOfExactlyTheLargestSizeIsTakenOneByteMoreIsNot) {
  SingleInstance first(dir_);
  ASSERT_TRUE(first.acquire({"/opt/norvu/norvu"}, "/").ok());
  listen(first);
  // Arguments whose hand-over text is exactly `size` bytes long.
  auto args_of_size = [](std::size_t size) {
    std::vector<std::string> args{"/opt/norvu/norvu", ""};
    const std::size_t bare = Json{{"args", args}, {"cwd", "/"}}.dump().size();
    args[1].assign(size - bare, 'x');
    return args;
  };
  const std::size_t largest = SingleInstance::kMaxMessageBytes;
  // A later launch of this same user in this process: the lock is held by `first`.
  SingleInstance later(dir_);
  auto taken = later.acquire(args_of_size(largest), "/");
  ASSERT_TRUE(taken.ok()) << taken.error();
  // Text of exactly kMaxMessageBytes bytes is still delivered, so the role is Secondary.
  EXPECT_EQ(*taken, SingleInstance::Role::Secondary) << later.detail();
  ASSERT_TRUE(wait_launches(1));

  SingleInstance too_long(dir_);
  // One byte more is refused before anything is sent. The role is Unanswered with a fixed detail,
  // and no second launch reaches the callback.
  auto refused = too_long.acquire(args_of_size(largest + 1), "/");
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(*refused, SingleInstance::Role::Unanswered);
  EXPECT_EQ(too_long.detail(), "the arguments are too long to hand over");
  std::lock_guard lock(mu_);
  ASSERT_EQ(launches_.size(), 1u);
  // The delivered argument kept its full length, so nothing was trimmed to fit.
  EXPECT_EQ(launches_[0].args[1].size(), args_of_size(largest)[1].size());
}

TEST_F(SingleInstanceProcesses, ListeningNeedsTheFirstCopyAndSaysWhyItCannot) {
  SingleInstance none(dir_);
  // Listening before acquire fails, because only the first copy may listen.
  EXPECT_FALSE(none.listen([](SecondLaunch) {}).ok()) << "not acquired";

  SingleInstance first(dir_);
  ASSERT_EQ(first.acquire({"/opt/norvu/norvu"}, "/").value_or(SingleInstance::Role::Unanswered),
            SingleInstance::Role::Primary);
  // No descriptor can be opened: the listener's wake-up pipe cannot be made.
  rlimit saved{};
  // With the soft limit on open descriptors at zero, every call that would create a new descriptor
  // fails. The listener's setup therefore fails at its first such step, the wake-up pipe.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  auto refused = first.listen([](SecondLaunch) {});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The old limit was restored before any assertion, so a failing check cannot leave the process
  // unable to open files.
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("wake-up pipe"), std::string::npos) << refused.error();

  // After the failed attempt, listen still succeeds once, and a second call is refused.
  ASSERT_TRUE(first.listen([](SecondLaunch) {}).ok());
  EXPECT_FALSE(first.listen([](SecondLaunch) {}).ok()) << "once";
}

TEST_F(SingleInstanceProcesses, AFolderThatIsNotOursIsRefused) {
  fs::create_directories(root_ / "elsewhere");
  // dir_ becomes a symlink to a real folder of this user. acquire must refuse it and create
  // nothing at the link's target.
  fs::create_directory_symlink(root_ / "elsewhere", dir_);
  SingleInstance si(dir_);
  auto role = si.acquire({"/opt/norvu/norvu"}, "/");
  EXPECT_FALSE(role.ok());
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "instance.lock"));

  // A real folder of another user.
  const fs::path foreign = root_ / "foreign";
  fs::create_directories(foreign);
  // chown to another user needs root, which these tests run as.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  SingleInstance theirs(foreign);
  auto refused = theirs.acquire({"/opt/norvu/norvu"}, "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("belongs to another user"), std::string::npos) << refused.error();
  // The refusal happens before any lock file is created.
  EXPECT_FALSE(fs::exists(foreign / "instance.lock"));

  // One of ours that others could enter is closed before it is used.
  const fs::path open = root_ / "open";
  fs::create_directories(open);
  // A folder of this user with mode 0777 is accepted, but acquire narrows it to 0700.
  fs::permissions(open, fs::perms::all);
  SingleInstance ours(open);
  auto used = ours.acquire({"/opt/norvu/norvu"}, "/");
  ASSERT_TRUE(used.ok()) << used.error();
  struct stat st {};
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceProcesses, TheDefaultFolderIsPrivateToTheUser) {
  const char* kId = "com.norvu.desktop";
  auto saved = [this](const char* name) { return os_.env->get(name); };
  // The three variables this test changes are saved here and set back at the end, because the
  // environment is shared with the rest of the test process.
  const std::pair<const char*, std::optional<std::string>> kept[] = {
      {"XDG_RUNTIME_DIR", saved("XDG_RUNTIME_DIR")},
      {"TMPDIR", saved("TMPDIR")},
      {"XDG_STATE_HOME", saved("XDG_STATE_HOME")}};
  fs::create_directories(root_ / "xdg");
  // A runtime folder that only its owner can enter counts as private, so the instance folder goes
  // inside it.
  fs::permissions(root_ / "xdg", fs::perms::owner_all, fs::perm_options::replace);
  os_.env->set("XDG_RUNTIME_DIR", (root_ / "xdg").string());
  os_.env->set("XDG_STATE_HOME", (root_ / "state").string());
  EXPECT_EQ(SingleInstance::default_dir(*os_.env, *os_.paths, kId),
            std::optional<fs::path>(root_ / "xdg" / "norvu-instance"));

  // Without a private runtime folder (one others can enter, or none), the state folder in the
  // user's own home; never a temporary folder, whose name another user can take first.
  const std::string name = "norvu-" + std::to_string(::getuid());
  // A folder with the name this user would use sits in the folder TMPDIR now names, owned by
  // another user. default_dir must not fall back to it.
  fs::create_directories(root_ / "their-tmp" / name);
  ASSERT_EQ(::chown((root_ / "their-tmp" / name).c_str(), 65534, 65534), 0);
  os_.env->set("TMPDIR", (root_ / "their-tmp").string());
  const fs::path state_run = root_ / "state" / kId / "run";
  // Search permission for others makes the runtime folder no longer private, so default_dir moves
  // to the state folder, under kId and run.
  fs::permissions(root_ / "xdg", fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  EXPECT_EQ(SingleInstance::default_dir(*os_.env, *os_.paths, kId),
            std::optional<fs::path>(state_run));
  // With the variable unset entirely, the choice is the same state folder.
  os_.env->unset("XDG_RUNTIME_DIR");
  auto dir = SingleInstance::default_dir(*os_.env, *os_.paths, kId);
  EXPECT_EQ(dir, std::optional<fs::path>(state_run));

  // The lock goes there, in a folder made private, and a later launch finds the first there.
  ASSERT_TRUE(dir.has_value());
  SingleInstance first(*dir);
  auto role = first.acquire({"/opt/norvu/norvu"}, "/");
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(state_run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // acquire created the state folder itself, owned by this user and closed to others.
  EXPECT_EQ(st.st_uid, ::getuid());

  // A run folder of another user there is refused, never used.
  const fs::path foreign = root_ / "state2" / kId / "run";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  os_.env->set("XDG_STATE_HOME", (root_ / "state2").string());
  // The state home now leads to a run folder owned by another user. acquire refuses it and writes
  // no lock there.
  SingleInstance theirs(*SingleInstance::default_dir(*os_.env, *os_.paths, kId));
  EXPECT_FALSE(theirs.acquire({"/opt/norvu/norvu"}, "/").ok());
  EXPECT_FALSE(fs::exists(foreign / "instance.lock"));

  // Each saved variable is set back, or unset where it had no value before.
  for (const auto& [var, value] : kept) {
    if (value)
      os_.env->set(var, *value);
    else
      os_.env->unset(var);
  }
}

}  // namespace
