/*
 * A loopback HTTP server for tests. The constructor opens the listener and a stop pipe and starts
 * loop(), which accepts connections and gives each one its own worker thread running handle().
 * handle reads one request up to its Content-Length, records it as "METHOD path", sends one reply,
 * and then the connection is closed. pages_, results_, requests_ and workers_ all share mu_, and
 * cv_ wakes wait_for when a result arrives. One byte written to the stop pipe makes the accept
 * loop and every waiting worker return, so the destructor can join them.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <tuple>

#include "support/loopback.h"

namespace norvu_test {

namespace {

// Once the buffered request grows past this cap, handle drops the connection without replying.
constexpr std::size_t kMaxRequest = 4 * 1024 * 1024;

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a peer that already closed produce an error instead of a SIGPIPE that
    // would end the test process; after an error or a zero return, the rest of the reply is
    // dropped.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string response(int status, const std::string& reason, const std::string& type,
                     const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: "
         "close\r\n\r\n" +
         body;
}

}  // namespace

HttpTestServer::HttpTestServer() {
  std::tie(listen_fd_, port_) = loopback_listener();
  if (listen_fd_ < 0) throw std::runtime_error("cannot listen on loopback");
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { loop(); });
}

HttpTestServer::~HttpTestServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // Workers are joined only after the accept thread has ended, so no new thread is added to
  // workers_ while this loop walks it.
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string HttpTestServer::url(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

void HttpTestServer::serve(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  pages_[path] = {std::move(content_type), std::move(body)};
}

std::vector<std::string> HttpTestServer::results() const {
  std::lock_guard<std::mutex> lock(mu_);
  return results_;
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool HttpTestServer::wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked at once and again after each notify from a POST to /result; the
  // return is its last value, false if the time-out passed first.
  return cv_.wait_for(lock, timeout, [&] { return pred(results_); });
}

void HttpTestServer::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accept, so a connection that is pending when the pipe fires is never
    // accepted.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept just goes back to polling.
      if (fd < 0) continue;
      // A connection of its own thread: browsers open spare connections they may never use, and
      // one idle connection must not hold up the next request.
      std::lock_guard<std::mutex> lock(mu_);
      workers_.emplace_back([this, fd] {
        handle(fd);
        ::close(fd);
      });
    }
  }
}

void HttpTestServer::handle(int fd) {
  std::string data;
  char buf[65536];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  for (;;) {
    // The head is parsed once, when the blank line first arrives. Content-Length is matched
    // case-insensitively, and stoul skips the leading space, so "Content-Length: 12" gives 12.
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = data.substr(0, header_end);
        for (std::size_t pos = 0; pos < head.size();) {
          std::size_t eol = head.find("\r\n", pos);
          if (eol == std::string::npos) eol = head.size();
          std::string line = head.substr(pos, eol - pos);
          if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            content_length = std::stoul(line.substr(15));
          }
          pos = eol + 2;
        }
      }
    }
    // For example, with the blank line at offset 100 and Content-Length 12, reading stops once 116
    // bytes are buffered.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    if (data.size() > kMaxRequest) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Five seconds without data, or the stop pipe firing, ends the connection without a reply.
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = data.substr(0, data.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = line.substr(0, sp1);
  std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The query string is dropped, so "/page?x=1" is looked up as "/page".
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  // substr caps the body at content_length, even if the client sent more bytes.
  const std::string body = data.substr(header_end + 4, content_length);

  std::string reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(method + " " + path);
    // The cases are checked in order: a POST to /result, then OPTIONS on any path, then GET for a
    // served page. Anything else gets 404, including a POST to any other path.
    if (method == "POST" && path == "/result") {
      results_.push_back(body);
      cv_.notify_all();
      reply = response(200, "OK", "text/plain", "ok");
    } else if (method == "OPTIONS") {
      reply =
          "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
          "Access-Control-Allow-Methods: POST, GET\r\nAccess-Control-Allow-Headers: *\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (auto it = pages_.find(path); method == "GET" && it != pages_.end()) {
      reply = response(200, "OK", it->second.first, it->second.second);
    } else {
      reply = response(404, "Not Found", "text/plain", "not found");
    }
  }
  // The reply is sent outside the lock, so a slow client does not hold up other connections or
  // readers.
  send_all(fd, reply);
}

}  // namespace norvu_test
