/*
 * Serves test requests over loopback. loop() accepts each connection and gives it a worker thread.
 * handle() runs the TLS handshake when TLS is on, reads and parses the request head, records it
 * and copies the route's reply under mu_. serve() then applies the reply's failure switches and
 * writes the head and the body in chunks, counting the bytes in sent_. mu_ guards routes_,
 * requests_, sent_, workers_ and stopping_, and cv_ wakes request waiters and held replies. The
 * destructor writes a byte to the stop pipe, which wakes loop() and every connection wait; it then
 * joins the threads.
 */
#include "support/update_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "support/desktop_tools.h"
#include "support/loopback.h"

namespace norvu_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Checked before each read, so the buffered head can pass 64 KiB by at most one 16 KiB read before
// the connection is dropped unanswered.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr int kIdleMs = 10'000;  // a client silent this long is given up

// Any status not listed gets the reason "Status"; for example, 403 becomes "HTTP/1.1 403 Status".
const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// One accepted connection, plain or TLS, on a non-blocking socket. Every wait also watches the
// server's stop pipe, so a stalled exchange ends when the server goes.
struct UpdateServer::Conn {
  // Closed by the worker lambda after handle() returns, not by Conn; only ssl is freed here.
  int fd = -1;
  int stop_fd = -1;
  SSL* ssl = nullptr;

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // False on stop, time-out or a hung-up peer with nothing left to read.
  bool wait(short events, int timeout_ms = kIdleMs) const {
    // The stop pipe is never drained, so once stop has begun, every wait returns false at once.
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(p, 2, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      // r == 0 is a time-out, and r < 0 other than EINTR is an error. A readable stop pipe wins
      // even when the socket is also ready.
      if (r <= 0 || p[1].revents != 0) return false;
      // POLLHUP or POLLERR count as ready, so the retried read or write sees the close or the
      // error instead of waiting again.
      return (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  // SSL_accept on the non-blocking socket reports which direction it needs; each one is waited for
  // and the call retried until it succeeds, fails or the wait gives up.
  bool handshake() {
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1) return true;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
      if (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
      return false;
    }
  }

  // Bytes read, 0 when the peer closed or on error, stop or time-out.
  std::size_t read(char* buf, std::size_t size, int timeout_ms = kIdleMs) {
    for (;;) {
      if (ssl != nullptr) {
        const int n = SSL_read(ssl, buf, static_cast<int>(size));
        if (n > 0) return static_cast<std::size_t>(n);
        const int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ && wait(POLLIN, timeout_ms)) continue;
        if (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT, timeout_ms)) continue;
        return 0;
      }
      const ssize_t n = ::recv(fd, buf, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // EAGAIN comes from the non-blocking socket. n == 0 means the peer closed, which returns 0.
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && wait(POLLIN, timeout_ms)) continue;
      return 0;
    }
  }

  // Partial writes drop what was sent and loop, so true means every byte reached the socket.
  bool write(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        const int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT)) continue;
        if (e == SSL_ERROR_WANT_READ && wait(POLLIN)) continue;
        return false;
      }
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && wait(POLLOUT)) continue;
      return false;
    }
    return true;
  }

  // Until the client closes, or the server stops.
  void wait_for_client_to_leave() {
    char buf[4096];
    // A client silent for 60 s is treated as gone, because read returns 0 on time-out.
    while (read(buf, sizeof buf, 60'000) > 0) {
    }
  }

  // close_notify first under TLS, then a FIN. The read side stays open for
  // wait_for_client_to_leave().
  void close_cleanly() {
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
};

// Returns the first match in header order; "content-type" matches "Content-Type".
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

// Runs openssl three times, in an order that matters: a self-signed CA, then the server key and
// request, then the CA signs that request with the extension file. The intermediate files ca.key,
// server.csr and server.ext stay in `dir`.
TestCertificates make_test_certificates(const fs::path& dir) {
  TestCertificates t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const fs::path ca_key = dir / "ca.key";
  const fs::path csr = dir / "server.csr";
  const fs::path ext = dir / "server.ext";
  {
    // Scoped so the file is flushed and closed before openssl reads it.
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", ca_key.string(), "-out", t.ca.string(), "-days", "2", "-subj",
       "/CN=norvu test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", t.key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", t.ca.string(), "-CAkey",
       ca_key.string(), "-CAcreateserial", "-out", t.cert.string(), "-days", "2", "-extfile",
       ext.string()},
  };
  for (const auto& argv : steps) {
    // The message names the sub-command, for example "openssl x509 failed".
    if (!run_tool(argv, 30s)) throw std::runtime_error("openssl " + argv[1] + " failed");
  }
  return t;
}

// A TLS context that fails to load is freed and the constructor throws before any thread starts.
UpdateServer::UpdateServer(std::optional<TestCertificates> tls) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx != nullptr) SSL_CTX_free(ctx);
      throw std::runtime_error("cannot load the test certificate");
    }
    ssl_ctx_ = ctx;
  }
  std::tie(listen_fd_, port_) = loopback_listener();
  if (listen_fd_ < 0) throw std::runtime_error("cannot listen on loopback");
  // Made before the thread, because loop() polls the read end from its first iteration.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { loop(); });
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that a held serve() waiting on cv_ sees it in its predicate.
    stopping_ = true;
  }
  cv_.notify_all();
  (void)!::write(stop_pipe_[1], "x", 1);
  // loop() is joined before workers_ is swapped, so no worker can be added after the swap.
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  // Freed last, after every worker whose SSL object came from this context has ended.
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string UpdateServer::url(const std::string& path) const {
  return std::string(ssl_ctx_ != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::route(const std::string& path, UpdateReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier reply; a connection already handled keeps the copy it took.
  routes_[path] = std::move(reply);
}

std::vector<RecordedRequest> UpdateServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::uint64_t UpdateServer::body_bytes_sent(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = sent_.find(target);
  // 0 for a target never served.
  return it == sent_.end() ? 0 : it->second;
}

std::vector<RecordedRequest> UpdateServer::requests_for(const std::string& target) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    // Exact match on the target, query included.
    if (r.target == target) out.push_back(std::move(r));
  }
  return out;
}

bool UpdateServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts requests to every target; handle() notifies after each one is recorded.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void UpdateServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so a pending connection is not taken once stop has begun.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Counted before the worker starts, so open_connections() includes the connection from accept
    // onward.
    ++open_;
    // Held while appending because the destructor swaps workers_ under the same lock.
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] {
      // A client that leaves while we write must not end the test process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      // The signal mask is per thread, so only this worker is affected.
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      handle(fd);
      ::close(fd);
      --open_;
    });
  }
}

void UpdateServer::handle(int fd) {
  Conn conn;
  conn.fd = fd;
  conn.stop_fd = stop_pipe_[0];
  if (ssl_ctx_ != nullptr) {
    // No SSL object is made; the client's handshake bytes are read and dropped until it leaves.
    if (stall_handshakes_) {
      conn.wait_for_client_to_leave();
      return;
    }
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    // A failed handshake ends the connection without recording a request.
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1 || !conn.handshake()) return;
  }

  std::string data;
  char buf[16384];
  std::size_t end;
  // Bytes after the blank line, such as a request body, are read only if they arrive with the head
  // and are never used.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return;
    const std::size_t n = conn.read(buf, sizeof buf);
    if (n == 0) return;
    data.append(buf, n);
  }
  RecordedRequest req;
  // Keeps the CRLF that ends the last header but drops the blank line.
  req.head = data.substr(0, end + 2);
  const std::size_t line_end = req.head.find("\r\n");
  const std::string line = req.head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  // A request line without two spaces is closed unanswered and unrecorded.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // For "Range:  bytes=0-", the name is "Range" and the value "bytes=0-". Leading spaces and tabs
  // are trimmed, trailing ones are kept, and lines without a colon are skipped.
  for (std::size_t pos = line_end + 2; pos < req.head.size();) {
    const std::size_t eol = req.head.find("\r\n", pos);
    const std::string h = req.head.substr(pos, eol - pos);
    pos = eol + 2;
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = colon + 1;
    while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
    req.headers.emplace_back(h.substr(0, colon), h.substr(v));
  }

  UpdateReply reply;
  const std::string target = req.target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = routes_.find(req.target);
    if (it != routes_.end()) {
      reply = it->second;
    } else {
      reply.status = 404;
      reply.body = "not found";
      reply.content_type = "text/plain";
    }
    // Recorded before the reply is served, so waiters and hold_until_requests count it even when
    // its answer stalls.
    requests_.push_back(std::move(req));
    cv_.notify_all();
  }
  serve(conn, target, reply);
}

void UpdateServer::serve(Conn& conn, const std::string& target, const UpdateReply& held) {
  // A copy, so a hold that times out can swap in the 404 without touching the route.
  UpdateReply reply = held;
  if (held.hold_until_requests > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count includes this request. With hold_until_requests 3, the first two wait for a third;
    // a lone request gets the 404 after hold_limit.
    cv_.wait_for(lock, held.hold_limit,
                 [&] { return stopping_ || requests_.size() >= held.hold_until_requests; });
    if (stopping_) return;
    if (requests_.size() < held.hold_until_requests) {
      reply = UpdateReply{};
      reply.status = 404;
      reply.body = "the other requests did not come while this one was held";
      reply.content_type = "text/plain";
    }
  }
  if (reply.delay.count() > 0) {
    // Ends early when the server stops or the client leaves (its end turns readable).
    pollfd p[2] = {{conn.fd, POLLIN, 0}, {conn.stop_fd, POLLIN, 0}};
    // A full delay makes poll return 0; anything else abandons the connection without a head.
    if (::poll(p, 2, static_cast<int>(reply.delay.count())) != 0) return;
  }
  if (reply.stall) {
    conn.wait_for_client_to_leave();
    return;
  }
  // Polled every 20 ms; released_ is never cleared, so after release_held() later holds pass at
  // once.
  while (reply.hold && !released_) {
    // Ends early when the server stops or the client leaves (its end turns readable).
    pollfd p[2] = {{conn.fd, POLLIN, 0}, {conn.stop_fd, POLLIN, 0}};
    if (::poll(p, 2, 20) != 0) return;
  }
  const std::uint64_t total = reply.body.size() + reply.filler;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) +
                     "\r\nContent-Type: " + reply.content_type + "\r\n";
  // Without it the client can only find the body's end by the close.
  if (reply.announce_length) head += "Content-Length: " + std::to_string(total) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!conn.write(head)) return;

  // Body 10 bytes, filler 90 and cut_after 50 announce 100 but send 50.
  const std::uint64_t limit = reply.cut_after ? std::min(*reply.cut_after, total) : total;
  const std::size_t step = reply.trickle_bytes > 0 ? reply.trickle_bytes : 64 * 1024;
  std::string chunk;
  for (std::uint64_t sent = 0; sent < limit;) {
    const std::uint64_t n = std::min<std::uint64_t>(step, limit - sent);
    chunk.clear();
    // Body bytes first, then 'x'. With a 10-byte body and a step of 4, the chunk starting at 8
    // takes 2 body bytes and 2 'x'.
    if (sent < reply.body.size()) chunk = reply.body.substr(sent, n);
    chunk.append(n - chunk.size(), 'x');
    if (!conn.write(chunk)) return;
    sent += n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted per chunk handed to the socket, which may be more than the client has read.
      sent_[target] += n;
    }
    // No pause after the last chunk, and only stop, not the client leaving, ends the pause early.
    if (reply.trickle_bytes > 0 && sent < limit) {
      pollfd p{conn.stop_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(reply.trickle_every.count())) != 0) return;
    }
  }
  if (reply.cut_after) {
    // Gone mid-body: no TLS close_notify, no orderly end.
    ::shutdown(conn.fd, SHUT_RDWR);
    return;
  }
  conn.close_cleanly();
  // Let the client read to the end before the socket closes under it.
  conn.wait_for_client_to_leave();
}

}  // namespace norvu_test
