#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port for tests: serves fixed pages and
// records what pages POST back to /result, so a test can read a page's findings.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvu_test {

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://<host>:<port><path>"
  std::string url(const std::string& host, const std::string& path) const;

  // GET <path> (the query is ignored) answers this body.
  void serve(const std::string& path, std::string body,
             std::string content_type = "text/html; charset=utf-8");

  // Bodies POSTed to /result, in arrival order.
  std::vector<std::string> results() const;
  // Polls until pred holds for the results or the time-out passes; answers whether it held.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds timeout) const;
  // "GET /path" lines of every request, in arrival order.
  std::vector<std::string> requests() const;

 private:
  void loop();
  void handle(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;  // guarded by mu_
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;  // path -> (type, body)
  std::vector<std::string> results_;
  std::vector<std::string> requests_;
};

}  // namespace norvu_test
