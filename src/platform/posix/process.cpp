#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

namespace {

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus status_of(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = si.si_status;
  } else {
    st.signaled = true;
    st.code = si.si_status;
  }
  return st;
}

// Waits until the pidfd polls readable (its process has ended) or the limit passes; false then.
Result<bool> wait_readable(int pidfd, std::optional<std::chrono::milliseconds> limit) {
  auto end = limit ? std::chrono::steady_clock::now() + *limit
                   : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // poll takes an int: a longer limit is waited for in several polls, never wrapped.
      ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return make_error(errno_text(errno));
    if (r > 0) return true;
    if (ms != INT_MAX) return false;
  }
}

// A pidfd of any process we may see, child or not; it reaps nothing.
class PidfdWatch final : public ProcessWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  ~PidfdWatch() override { ::close(fd_); }
  bool wait_gone(std::optional<std::chrono::milliseconds> limit) override {
    auto gone = wait_readable(fd_, limit);
    return gone.ok() && *gone;
  }

 private:
  int fd_;
};

class PidfdChild final : public Child {
 public:
  PidfdChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PidfdChild() override {
    if (reaped_) {
      ::close(pidfd_);
      return;
    }
    // Still ours to reap: a waiter blocks on the pidfd until the process ends, so it leaves no
    // zombie, and the process itself is left alone.
    int fd = pidfd_;
    try {
      std::thread([fd] {
        siginfo_t si{};
        while (::waitid(P_PIDFD, static_cast<id_t>(fd), &si, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(fd);
      }).detach();
    } catch (...) {
      ::close(fd);
    }
  }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

  Result<std::optional<ExitStatus>> try_wait() override {
    if (reaped_) return std::optional<ExitStatus>(status_);
    siginfo_t si{};
    si.si_pid = 0;
    for (;;) {
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED | WNOHANG) == 0) break;
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    if (si.si_pid == 0) return std::optional<ExitStatus>();
    reaped_ = true;
    status_ = status_of(si);
    return std::optional<ExitStatus>(status_);
  }

  Result<std::optional<ExitStatus>> wait(std::optional<std::chrono::milliseconds> limit) override {
    if (reaped_) return std::optional<ExitStatus>(status_);
    auto ended = wait_readable(pidfd_, limit);
    if (!ended) return make_error(ended.error());
    if (!*ended) return std::optional<ExitStatus>();
    return try_wait();
  }

  Status kill() override {
    if (reaped_) return {};
    if (pidfd_send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH) {
      return make_error(errno_text(errno));
    }
    return {};
  }

 private:
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
  ExitStatus status_;
};

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

namespace {

int spawn_plain(const ProcessSpec& spec, char* const* argv, char* const* envp, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  auto redirect = [&](const StdStream& s, int target, int null_flags) {
    switch (s.kind) {
      case StdStream::Kind::Inherit:
        break;
      case StdStream::Kind::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
        break;
      case StdStream::Kind::Handle:
        // dup2 clears close-on-exec on the target only; the source stays close-on-exec.
        if (s.handle && s.handle->valid()) {
          posix_spawn_file_actions_adddup2(&fa, s.handle->fd(), target);
        } else {
          posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
        }
        break;
    }
  };
  redirect(spec.in, 0, O_RDONLY);
  redirect(spec.out, 1, O_WRONLY);
  redirect(spec.err, 2, O_WRONLY);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  // After the redirections: their sources may be among the descriptors that go.
  if (spec.detached) posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session || spec.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The child starts with default dispositions and no blocked signals, whatever this process
  // (GLib, a test harness) has set for its own threads.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  return ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv, envp);
}

// posix_spawn cannot give the child a parent-death signal, so such a child is made with vfork:
// until exec it only makes system calls on values prepared here (no allocation, no locks), while
// this thread waits. Every signal is blocked around the vfork so that no handler of ours runs in
// the child on the shared stack; the child resets the handlers before it unblocks them.
Result<pid_t> spawn_dying_with_parent(const ProcessSpec& spec, char* const* argv,
                                      char* const* envp) {
  FileHandle null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return make_error(errno_text(errno));
  auto source = [&](const StdStream& s) {
    switch (s.kind) {
      case StdStream::Kind::Inherit:
        return -1;
      case StdStream::Kind::Handle:
        if (s.handle && s.handle->valid()) return s.handle->fd();
        return null_fd.fd();
      case StdStream::Kind::Null:
        break;
    }
    return null_fd.fd();
  };
  const int from[3] = {source(spec.in), source(spec.out), source(spec.err)};  // -1: inherit
  // volatile: read in the vfork child, which shares this frame until it execs.
  const char* volatile cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  const char* program = spec.program.c_str();
  const bool new_session = spec.new_session;
  const pid_t parent = ::getpid();

  sigset_t all, empty, saved;
  sigfillset(&all);
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  volatile int child_errno = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    // The owner may have ended between vfork and prctl: then no signal would ever come.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent ||
        (new_session && ::setsid() < 0)) {
      child_errno = errno != 0 ? errno : ESRCH;
      ::_exit(127);
    }
    for (int target = 0; target < 3; ++target) {
      const int fd = from[target];
      if (fd < 0) continue;
      // dup2 onto itself would keep close-on-exec.
      const int ok = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
      if (ok < 0) {
        child_errno = errno;
        ::_exit(127);
      }
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      child_errno = errno;
      ::_exit(127);
    }
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(program, argv, envp);
    child_errno = errno;
    ::_exit(127);
  }
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return make_error(errno_text(vfork_errno));
  if (child_errno != 0) {
    ::waitpid(pid, nullptr, 0);
    return make_error(errno_text(child_errno));
  }
  return pid;
}

}  // namespace

Result<std::unique_ptr<Child>> PosixSpawner::spawn(const ProcessSpec& spec) {
  if (!spec.program.is_absolute()) {
    return make_error(fmt::format("program path is not absolute: {}", spec.program.string()));
  }
  if (spec.detached && spec.die_with_parent) {
    return make_error("a child that runs on without us cannot also end with us");
  }
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program.string());
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (spec.die_with_parent) {
    auto started = spawn_dying_with_parent(spec, argv.data(), envp.data());
    if (!started) return make_error(started.error());
    pid = *started;
  } else if (int rc = spawn_plain(spec, argv.data(), envp.data(), pid); rc != 0) {
    return make_error(errno_text(rc));
  }
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Cannot happen for an unreaped child of ours short of descriptor exhaustion; reap it so it
    // does not linger as a zombie once it ends.
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return make_error(errno_text(err));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Child>(std::make_unique<PidfdChild>(pid, pidfd));
}

namespace {

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Our end of one captured stream, or of the input.
struct Stream {
  FileHandle fd;
  std::string* sink = nullptr;  // captured output goes here
  bool open() const { return fd.valid(); }
  void close() { fd = FileHandle(); }
};

}  // namespace

Result<RunOutcome> PosixSpawner::run_captured(const RunSpec& rs) {
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + rs.timeout;
  RunOutcome outcome;
  Stream in, out, err;
  std::unique_ptr<Child> child;
  {
    ProcessSpec spec;
    spec.program = rs.program;
    spec.args = rs.args;
    spec.cwd = rs.cwd;
    spec.env = rs.env;
    spec.new_session = true;
    spec.in = StdStream::null();
    spec.out = StdStream::null();
    spec.err = StdStream::null();
    if (rs.input) {
      // A pipe, not a socket: bash reads ~/.bashrc even for -c when its input is a socket.
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return make_error(errno_text(errno));
      in.fd = FileHandle(p[1]);
      spec.in = StdStream::file(std::make_shared<FileHandle>(p[0]));
    }
    auto capture = [&](bool on, Stream& ours, StdStream& theirs, std::string* sink) -> Status {
      if (!on) return {};
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return make_error(errno_text(errno));
      ours.fd = FileHandle(p[0]);
      ours.sink = sink;
      theirs = StdStream::file(std::make_shared<FileHandle>(p[1]));
      return {};
    };
    if (auto st = capture(rs.capture_out, out, spec.out, &outcome.out); !st) {
      return make_error(st.error());
    }
    if (auto st = capture(rs.capture_err, err, spec.err, &outcome.err); !st) {
      return make_error(st.error());
    }
    auto started = spawn(spec);
    if (!started) return make_error(started.error());
    child = std::move(started.value());
    // Leaving this block closes our copies of the child's ends, so end of file can be seen.
  }
  for (Stream* s : {&in, &out, &err}) {
    if (s->open()) set_nonblocking(s->fd.fd());
  }

  // A write to a pipe whose reader has gone raises SIGPIPE in the writing thread; blocked here and
  // taken back before it is unblocked, it becomes the EPIPE error of that write only.
  struct QuietPipe {
    sigset_t pipe_only, old;
    bool raised_before = false;
    QuietPipe() {
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      sigset_t pending;
      sigpending(&pending);
      raised_before = sigismember(&pending, SIGPIPE) == 1;
      pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    }
    ~QuietPipe() {
      sigset_t pending;
      sigpending(&pending);
      if (!raised_before && sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
  } quiet_pipe;

  std::size_t fed = 0;
  auto feed = [&] {
    const std::string& bytes = *rs.input;
    while (fed < bytes.size()) {
      ssize_t n =
          ::write(in.fd.fd(), bytes.data() + fed, std::min<std::size_t>(bytes.size() - fed, 65536));
      if (n > 0) {
        fed += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      outcome.input_error = errno_text(n < 0 ? errno : EPIPE);
      in.close();
      return;
    }
    // All fed: the child sees the end of its input.
    in.close();
  };
  if (in.open()) feed();

  while (in.open() || out.open() || err.open()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[3];
    Stream* owners[3];
    nfds_t n = 0;
    if (in.open()) {
      fds[n] = {in.fd.fd(), POLLOUT, 0};
      owners[n++] = &in;
    }
    for (Stream* s : {&out, &err}) {
      if (!s->open()) continue;
      fds[n] = {s->fd.fd(), POLLIN, 0};
      owners[n++] = s;
    }
    int ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    int r = ::poll(fds, n, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      outcome.wait_error = errno_text(errno);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Stream* s = owners[i];
      if (s == &in) {
        feed();
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(s->fd.fd(), buf, sizeof buf);
      if (got > 0) {
        s->sink->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        s->close();
      }
    }
  }
  in.close();
  out.close();
  err.close();

  auto end_group = [&] {
    // The child leads its group and is not reaped yet, so the group id cannot name anyone else.
    ::kill(-static_cast<pid_t>(child->pid()), SIGKILL);
    (void)child->kill();
  };
  if (outcome.timed_out) end_group();
  if (outcome.wait_error) {
    end_group();
    (void)child->wait(std::chrono::milliseconds(5000));
    return outcome;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  auto ended = child->wait(outcome.timed_out ? std::chrono::milliseconds(5000)
                                             : std::max(left, std::chrono::milliseconds(0)));
  if (ended && !*ended && !outcome.timed_out) {
    outcome.timed_out = true;
    end_group();
    ended = child->wait(std::chrono::milliseconds(5000));
  }
  if (!ended) {
    outcome.wait_error = ended.error();
  } else if (!*ended) {
    outcome.wait_error = "the child did not end after it was killed";
  } else {
    outcome.status = **ended;
  }
  return outcome;
}

std::optional<fs::path> PosixSpawner::find_in_path(const std::string& name,
                                                   const std::string& path_list) {
  for (std::string_view dir : split(path_list, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::unique_ptr<ProcessWatch> ProcFs::watch(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return nullptr;
  int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return nullptr;
  return std::make_unique<PidfdWatch>(fd);
}

}  // namespace norvu_lib::platform::posix
