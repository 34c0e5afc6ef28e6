/*
 * Runs a listening socket on loopback with one accept thread, started by the constructor, that
 * polls every 20 ms and starts a thread for each connection. Each connection thread reads up to
 * the blank line, takes the path from the request line, records it, plays that path's steps (or
 * else the "" steps) and closes the connection. scripts_ and paths_ are shared under mu_. Every
 * wait checks stopping_ at least every 20 ms, so stop() can join all threads soon after it is
 * called.
 */
#pragma once
// A scripted HTTP peer on an ephemeral loopback port: for each request path it plays a list of
// steps (write bytes, pause, hang until stopped), then closes. Every request line is recorded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/loopback.h"

namespace norvu_test {

// A Write step sends `bytes` once. A Pause step waits `ms` milliseconds. A Hang step waits until
// stop().
struct Step {
  enum class Kind { Write, Pause, Hang } kind = Kind::Write;
  std::string bytes;
  int ms = 0;
  static Step write(std::string b) { return {Kind::Write, std::move(b), 0}; }
  static Step pause(int ms) { return {Kind::Pause, {}, ms}; }
  static Step hang() { return {Kind::Hang, {}, 0}; }
};

class ScriptedServer {
 public:
  ScriptedServer() {
    std::tie(fd_, port_) = loopback_listener();
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() { stop(); }

  uint16_t port() const { return port_; }

  // Steps for a path ("" = any path without a script of its own).
  void script(const std::string& path, std::vector<Step> steps) {
    std::lock_guard l(mu_);
    scripts_[path] = std::move(steps);
  }
  std::vector<std::string> paths() const {
    std::lock_guard l(mu_);
    return paths_;
  }
  void stop() {
    // exchange makes a second call, such as the destructor after an explicit stop(), return at
    // once.
    if (stopping_.exchange(true)) return;
    // The accept thread is joined before conns_ is walked, because only that thread appends to
    // conns_.
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  // A complete 200 reply that announces the body's length and closes the connection.
  static std::vector<Step> ok(std::string body = "ok") {
    return {Step::write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body)};
  }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // conns_ is not locked here: no other thread touches it until stop() has joined this one.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string head;
    char buf[1024];
    // Also ends when the peer closes or errs; a head that never completes is still matched with
    // whatever was read.
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    // For "GET /a?x=1 HTTP/1.1" the path is "/a?x=1", query included. A head with no space gives
    // "", which takes the fallback script.
    if (auto sp = head.find(' '); sp != std::string::npos) {
      auto sp2 = head.find(' ', sp + 1);
      path = head.substr(sp + 1, sp2 - sp - 1);
    }
    std::vector<Step> steps;
    {
      std::lock_guard l(mu_);
      paths_.push_back(path);
      auto it = scripts_.find(path);
      if (it == scripts_.end()) it = scripts_.find("");
      // With no matching script and no "" script, the steps stay empty and the connection closes
      // without an answer.
      if (it != scripts_.end()) steps = it->second;
    }
    for (const auto& s : steps) {
      if (s.kind == Step::Kind::Write) {
        (void)!::send(c, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      } else if (s.kind == Step::Kind::Pause) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.ms);
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
          // With no events asked for, poll only sleeps in 5 ms slices, so stop() ends the pause
          // quickly.
          pollfd p{c, 0, 0};
          ::poll(&p, 1, 5);
        }
      } else {
        while (!stopping_) {
          pollfd p{c, 0, 0};
          ::poll(&p, 1, 20);
        }
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Step>> scripts_;
  std::vector<std::string> paths_;
};

}  // namespace norvu_test
