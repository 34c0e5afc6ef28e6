#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_handle.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kConnectWindow = std::chrono::seconds(5);  // the first copy may still be binding
constexpr auto kAckWait = std::chrono::seconds(5);
// Each connection's own time to hand over; a peer that takes longer is dropped.
constexpr auto kReadWindow = std::chrono::seconds(2);
// Connections read at once; more push out the oldest.
constexpr std::size_t kMaxPeers = 64;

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

std::optional<SecondLaunch> parse_launch(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const InputJson& j = *parsed;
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
};

std::optional<fs::path> SingleInstance::default_dir(const Environment& env, Paths& paths,
                                                    std::string_view identifier) {
  if (auto run = env.get("XDG_RUNTIME_DIR"); run && !run->empty() && run->front() == '/') {
    if (check_private_dir(*run)) return fs::path(*run) / "norvu-instance";
  }
  // A folder in the user's own home, which no other user can make first.
  auto state = paths.state_dir();
  if (!state) return std::nullopt;
  return *state / std::string(identifier) / "run";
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

namespace {

// One later launch being read: the four-byte length, then the hand-over's JSON text.
struct Peer {
  FileHandle conn;
  Clock::time_point deadline;
  std::string data;      // grows with what arrived, never with what the peer announced
  std::size_t want = 4;  // bytes expected in all so far
};

enum class Step { More, Done };

// Reads what the peer has sent so far. Done when the peer is finished with: it handed over (and
// was confirmed), broke the form, or went away.
Step advance(Peer& p, const std::function<void(SecondLaunch)>& on_launch) {
  char buf[65536];
  for (;;) {
    const std::size_t room = std::min(sizeof buf, p.want - p.data.size());
    ssize_t n = ::recv(p.conn.fd(), buf, room, MSG_DONTWAIT);
    if (n == 0) return Step::Done;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Step::More : Step::Done;
    }
    p.data.append(buf, static_cast<std::size_t>(n));
    if (p.data.size() < p.want) continue;
    if (p.want == 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(p.data.data());
      const std::size_t len = (std::size_t(h[0]) << 24) | (std::size_t(h[1]) << 16) |
                              (std::size_t(h[2]) << 8) | std::size_t(h[3]);
      if (len == 0 || len > SingleInstance::kMaxMessageBytes) return Step::Done;
      p.want = 4 + len;
      continue;
    }
    auto launch = parse_launch(std::string_view(p.data).substr(4));
    if (!launch) return Step::Done;
    // One byte on a fresh connection: the socket's buffer takes it without waiting.
    const char ack = 1;
    (void)::send(p.conn.fd(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    on_launch(std::move(*launch));
    return Step::Done;
  }
}

}  // namespace

// Every connection is read as its bytes arrive, each within its own time window, so a peer that
// connects and stays silent (or trickles) holds up nobody but itself: a real launch, which sends
// its hand-over at once, is answered at once whatever other peers do. Peers beyond kMaxPeers push
// out the oldest, whose window is nearest its end anyway.
void SingleInstance::Impl::serve(const std::function<void(SecondLaunch)>& on_launch) {
  std::vector<Peer> peers;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{listen_fd.fd(), POLLIN, 0}, {wake_read.fd(), POLLIN, 0}});
    int timeout = -1;
    if (!peers.empty()) {
      // Rounded up, so the wait never ends just before the nearest deadline and spins.
      timeout = remaining_ms(peers.front().deadline) + 1;
      for (const auto& p : peers) fds.push_back({p.conn.fd(), POLLIN, 0});
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;

    const auto now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      bool keep = true;
      if (fds[i + 2].revents != 0) keep = advance(p, on_launch) == Step::More;
      if (keep && now >= p.deadline) keep = false;
      if (keep && kept != i) peers[kept] = std::move(p);
      if (keep) ++kept;
    }
    peers.resize(kept);

    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      FileHandle conn(::accept4(listen_fd.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) break;
      // Only our own user's launches may steer this copy.
      if (auto uid = peer_uid(conn.fd()); !uid || *uid != ::getuid()) continue;
      if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
      peers.push_back(Peer{std::move(conn), Clock::now() + kReadWindow, {}, 4});
    }
  }
}

}  // namespace norvu_lib::platform::posix
