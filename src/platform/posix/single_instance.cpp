#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/file_handle.h"
#include "common/files.h"
#include "common/json.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kConnectWindow = std::chrono::seconds(5);  // the first copy may still be binding
constexpr auto kAckWait = std::chrono::seconds(5);
constexpr auto kReadWindow =
    std::chrono::seconds(2);  // per hand-over, so a silent peer can't stall us

std::string errno_text(int err) {
  return std::strerror(err);
}

int remaining_ms(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool read_exact(int fd, char* buf, std::size_t len, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < len) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, buf + got, len - got, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const char* buf, std::size_t len, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < len) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, buf + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return make_error("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

std::optional<SecondLaunch> parse_launch(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string())
    return std::nullopt;
  SecondLaunch out;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

}  // namespace

struct SingleInstance::Impl {
  fs::path dir;
  FileHandle lock_fd;
  FileHandle listen_fd;
  FileHandle wake_read;
  FileHandle wake_write;
  std::thread thread;
  bool primary = false;
  std::string detail;

  fs::path socket_path() const { return dir / "instance.sock"; }
  fs::path lock_path() const { return dir / "instance.lock"; }

  Result<Role> hand_over(const std::vector<std::string>& args, const std::string& cwd);
  void serve(const std::function<void(SecondLaunch)>& on_launch);
  void take(int conn, const std::function<void(SecondLaunch)>& on_launch);
};

std::optional<fs::path> SingleInstance::default_dir(const Environment& env, Paths& paths) {
  if (auto run = env.get("XDG_RUNTIME_DIR"); run && !run->empty() && run->front() == '/') {
    if (check_private_dir(*run)) return fs::path(*run) / "norvu-instance";
  }
  auto tmp = paths.user_temp_dir();
  if (!tmp) return std::nullopt;
  return *tmp / "instance";
}

SingleInstance::SingleInstance(fs::path dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
}

SingleInstance::~SingleInstance() {
  if (impl_->thread.joinable()) {
    char b = 1;
    (void)!::write(impl_->wake_write.fd(), &b, 1);
    impl_->thread.join();
  }
  if (impl_->primary) ::unlink(impl_->socket_path().c_str());
}

fs::path SingleInstance::socket_path() const {
  return impl_->socket_path();
}
const std::string& SingleInstance::detail() const {
  return impl_->detail;
}
fs::path SingleInstance::lock_path() const {
  return impl_->lock_path();
}

Result<SingleInstance::Role> SingleInstance::acquire(const std::vector<std::string>& args,
                                                     const std::string& cwd) {
  auto& d = *impl_;
  // The folder must be a real folder of ours that nobody else can enter.
  if (auto ok = make_private_dir(d.dir); !ok) return make_error(ok.error());
  auto addr = socket_address(d.socket_path());
  if (!addr) return make_error(addr.error());

  d.lock_fd =
      FileHandle(::open(d.lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!d.lock_fd)
    return make_error("cannot open " + d.lock_path().string() + ": " + errno_text(errno));
  int rc;
  do {
    rc = ::flock(d.lock_fd.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK)
      return make_error("cannot lock " + d.lock_path().string() + ": " + errno_text(errno));
    d.lock_fd.reset();
    auto handed = d.hand_over(args, cwd);
    if (handed) return handed;
    d.detail = handed.error();
    return Role::Unanswered;
  }

  // We hold the lock, so a socket file left here belongs to a copy that has ended.
  if (::unlink(d.socket_path().c_str()) != 0 && errno != ENOENT) {
    return make_error("cannot remove stale " + d.socket_path().string() + ": " + errno_text(errno));
  }
  d.listen_fd = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!d.listen_fd) return make_error("cannot create socket: " + errno_text(errno));
  if (::bind(d.listen_fd.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return make_error("cannot bind " + d.socket_path().string() + ": " + errno_text(errno));
  }
  if (::listen(d.listen_fd.fd(), 16) != 0) return make_error("cannot listen: " + errno_text(errno));
  d.primary = true;
  return Role::Primary;
}

Result<SingleInstance::Role> SingleInstance::Impl::hand_over(const std::vector<std::string>& args,
                                                             const std::string& cwd) {
  auto addr = socket_address(socket_path());
  const auto deadline = Clock::now() + kConnectWindow;
  FileHandle conn;
  int last_err = 0;
  for (;;) {
    conn = FileHandle(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) return make_error("cannot create socket: " + errno_text(errno));
    if (::connect(conn.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    last_err = errno;
    // The first copy holds the lock but may not have bound its socket yet.
    if (Clock::now() >= deadline) {
      return make_error("the running copy does not answer on " + socket_path().string() + ": " +
                        errno_text(last_err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The folder is private, yet a socket of another user must never receive our arguments.
  if (auto uid = peer_uid(conn.fd()); !uid || *uid != ::getuid()) {
    return make_error("the socket " + socket_path().string() + " belongs to another user");
  }

  Json msg = Json::object();
  msg["args"] = args;
  msg["cwd"] = cwd;
  std::string body = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (body.size() > kMaxMessageBytes) return make_error("the arguments are too long to hand over");
  char head[4] = {char((body.size() >> 24) & 0xFF), char((body.size() >> 16) & 0xFF),
                  char((body.size() >> 8) & 0xFF), char(body.size() & 0xFF)};
  const auto send_deadline = Clock::now() + kAckWait;
  if (!write_exact(conn.fd(), head, 4, send_deadline) ||
      !write_exact(conn.fd(), body.data(), body.size(), send_deadline)) {
    return make_error("the running copy did not take the hand-over");
  }
  char ack = 0;
  if (!read_exact(conn.fd(), &ack, 1, Clock::now() + kAckWait) || ack != 1) {
    return make_error("the running copy did not confirm the hand-over");
  }
  return Role::Secondary;
}

Status SingleInstance::listen(std::function<void(SecondLaunch)> on_launch) {
  auto& d = *impl_;
  if (!d.primary) return make_error("this copy is not the first one");
  if (d.thread.joinable()) return make_error("already listening");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return make_error("cannot make the wake-up pipe: " + errno_text(errno));
  }
  d.wake_read = FileHandle(pipe_fds[0]);
  d.wake_write = FileHandle(pipe_fds[1]);
  try {
    d.thread = std::thread([&d, on_launch = std::move(on_launch)] { d.serve(on_launch); });
  } catch (const std::system_error& e) {
    return make_error(std::string("cannot start the listener: ") + e.what());
  }
  return {};
}

void SingleInstance::Impl::serve(const std::function<void(SecondLaunch)>& on_launch) {
  for (;;) {
    pollfd p[2] = {{listen_fd.fd(), POLLIN, 0}, {wake_read.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    FileHandle conn(::accept4(listen_fd.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    take(conn.fd(), on_launch);
  }
}

void SingleInstance::Impl::take(int conn, const std::function<void(SecondLaunch)>& on_launch) {
  // Only our own user's launches may steer this copy.
  if (auto uid = peer_uid(conn); !uid || *uid != ::getuid()) return;
  const auto deadline = Clock::now() + kReadWindow;
  unsigned char head[4];
  if (!read_exact(conn, reinterpret_cast<char*>(head), 4, deadline)) return;
  std::size_t len = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                    (std::size_t(head[2]) << 8) | std::size_t(head[3]);
  if (len > kMaxMessageBytes) return;
  std::string body(len, '\0');
  if (!read_exact(conn, body.data(), len, deadline)) return;
  auto launch = parse_launch(body);
  if (!launch) return;
  char ack = 1;
  (void)write_exact(conn, &ack, 1, deadline);
  on_launch(std::move(*launch));
}

}  // namespace norvu_lib::platform::posix
