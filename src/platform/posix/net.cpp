#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Milliseconds to wait: the smaller of the time-out and what is left until the deadline.
int wait_ms(std::chrono::milliseconds timeout, Clock::time_point deadline) {
  // With no deadline the time-out alone decides. With a 500 ms time-out and a deadline 200 ms away
  // the result is 200. A deadline already passed gives 0, so poll returns at once and the caller
  // sees a time-out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (deadline == Clock::time_point::max()) left = timeout;
  auto ms = std::max<std::chrono::milliseconds::rep>(0, std::min(timeout, left).count());
  // Clamped to the largest int because poll takes its wait as an int.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, 0x7fffffff));
}

// Waits for the events; 1 ready, 0 time-out, -1 error (errno set).
int wait_for(int fd, short events, int ms) {
  // After EINTR the same ms is waited again in full, so signals can stretch the total wait.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Non-blocking; each operation waits with poll up to its time-out and never past the deadline.
class TcpConnection final : public Connection {
 public:
  TcpConnection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~TcpConnection() override { close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  Status write_all(std::string_view data) override;
  Result<std::string> read_once(std::size_t max, std::chrono::milliseconds timeout) override;
  ToEnd read_to_end(std::chrono::milliseconds per_read, std::size_t cap) override;
  void close();

 private:
  int fd_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
};

Result<std::unique_ptr<TcpConnection>> connect_loopback(uint16_t port,
                                                        std::chrono::milliseconds timeout,
                                                        Clock::time_point deadline) {
  // Non-blocking, so connect returns EINPROGRESS and its wait can be bounded by poll.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return make_error(errno_text(errno));
  // Wrapped before connecting so every error return below closes the descriptor through the
  // destructor.
  auto conn = std::make_unique<TcpConnection>(fd, deadline);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return conn;
  if (errno != EINPROGRESS) return make_error(errno_text(errno));
  // Writable means the handshake finished, successfully or not; SO_ERROR then tells which.
  int r = wait_for(fd, POLLOUT, wait_ms(timeout, deadline));
  if (r == 0) return make_error("connection timed out");
  if (r < 0) return make_error(errno_text(errno));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return make_error(errno_text(errno));
  if (err != 0) return make_error(errno_text(err));
  return conn;
}

}  // namespace

bool LoopbackNet::can_connect(uint16_t port, std::chrono::milliseconds timeout) {
  // Only the per-call time-out bounds this probe; the connection is closed as soon as the result
  // is known.
  return connect_loopback(port, timeout, Clock::time_point::max()).ok();
}

bool LoopbackNet::port_is_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  // SO_REUSEADDR lets the bind succeed past old connections still in TIME_WAIT. The answer is only
  // a snapshot, because the socket is closed before returning.
  bool free =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

namespace {

// Owns the bound ::1 socket for as long as the claim lives; destroying the claim closes it and
// frees the port. A descriptor of -1 is an empty claim that holds nothing.
class HeldSocket final : public PortClaim {
 public:
  explicit HeldSocket(int fd) : fd_(fd) {}
  ~HeldSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<PortClaim>> LoopbackNet::claim_ipv6_loopback(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // A system without IPv6 leaves nothing to guard, so an empty claim counts as success.
    if (errno == EAFNOSUPPORT) return std::unique_ptr<PortClaim>(std::make_unique<HeldSocket>(-1));
    return make_error(errno_text(errno));
  }
  // Without address reuse (and never listening) the bind stands against every later bind of the
  // address, SO_REUSEADDR or SO_REUSEPORT included; IPv6 only, so 127.0.0.1 stays the engine's.
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    // No ::1 on this system: nobody can bind it, and "localhost" cannot lead there.
    if (err == EADDRNOTAVAIL) return std::unique_ptr<PortClaim>(std::make_unique<HeldSocket>(-1));
    return make_error(errno_text(err));
  }
  return std::unique_ptr<PortClaim>(std::make_unique<HeldSocket>(fd));
}

void TcpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<Connection>> LoopbackNet::connect(
    uint16_t port, std::chrono::milliseconds timeout,
    std::optional<std::chrono::milliseconds> overall) {
  // The overall budget starts counting here, so it covers the connect as well as every later read
  // and write.
  const Clock::time_point deadline = overall ? Clock::now() + *overall : Clock::time_point::max();
  auto conn = connect_loopback(port, timeout, deadline);
  if (!conn) return make_error(conn.error());
  return std::unique_ptr<Connection>(std::move(*conn));
}

Status TcpConnection::write_all(std::string_view data) {
  if (fd_ < 0) return make_error("connection closed");
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // No write time-out of its own: only the connection's deadline bounds a stalled peer.
      int ms = deadline_ == Clock::time_point::max()
                   ? -1
                   : wait_ms(std::chrono::milliseconds(0x7fffffff), deadline_);
      int r = wait_for(fd_, POLLOUT, ms);
      if (r == 0) return make_error("write timed out");
      if (r < 0) return make_error(errno_text(errno));
      continue;
    }
    return make_error(errno_text(errno));
  }
  return {};
}

Result<std::string> TcpConnection::read_once(std::size_t max, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return make_error("connection closed");
  for (;;) {
    std::string buf(max, '\0');
    ssize_t n = ::recv(fd_, buf.data(), max, 0);
    // A zero-byte result means the peer closed; it comes back as an empty string, which
    // read_to_end takes as the end.
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return make_error(errno_text(errno));
    int r = wait_for(fd_, POLLIN, wait_ms(timeout, deadline_));
    if (r == 0) return make_error("read timed out");
    if (r < 0) return make_error(errno_text(errno));
    // Readable (data, end of stream or an error): the next recv tells which.
    ssize_t m = ::recv(fd_, buf.data(), max, 0);
    if (m >= 0) {
      buf.resize(static_cast<std::size_t>(m));
      return buf;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return make_error(errno_text(errno));
  }
}

Connection::ToEnd TcpConnection::read_to_end(std::chrono::milliseconds per_read, std::size_t cap) {
  ToEnd out;
  for (;;) {
    // Checked only between reads; each read_once also waits no longer than the deadline.
    if (Clock::now() >= deadline_) {
      out.error = "deadline passed";
      return out;
    }
    if (out.data.size() >= cap) {
      out.error = "answer too large";
      return out;
    }
    // Asks for one byte more than the room left, up to 4096, so an answer over the cap shows up.
    // For example, with cap 10 and 8 bytes held it asks for 3. If all 3 arrive the total is 11,
    // which is cut to 10 and reported as too large.
    auto chunk = read_once(std::min<std::size_t>(4096, cap - out.data.size() + 1), per_read);
    if (!chunk) {
      out.error = chunk.error();
      return out;
    }
    if (chunk->empty()) {
      out.closed = true;
      return out;
    }
    out.data += *chunk;
    if (out.data.size() > cap) {
      out.data.resize(cap);
      out.error = "answer too large";
      return out;
    }
  }
}

}  // namespace norvu_lib::platform::posix
