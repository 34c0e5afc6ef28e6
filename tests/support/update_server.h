#pragma once
// A loopback update server for tests: serves manifests and packages over plain HTTP or over TLS
// with a CA made at test time, answers each path as a route says (with failure switches: stall,
// trickle, oversize, wrong status, cut connection), and logs every request head byte for byte.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvu_test {

// One path's answer.
struct UpdateReply {
  int status = 200;
  std::string body;
  // This many more body bytes after `body` ('x'), made while they are sent.
  std::uint64_t filler = 0;
  // Content-Length with the whole size; false: the body ends when the connection closes.
  bool announce_length = true;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;

  // Failure switches.
  std::chrono::milliseconds delay{0};  // before the head
  bool stall = false;  // read the request, then send nothing until the client leaves
  // Read the request, then send nothing until release_held() (or until the client leaves).
  bool hold = false;
  // The body a few bytes at a time, with a pause between (trickle_bytes 0: all at once).
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_every{0};
  // Close the connection after this many body bytes, the announced length unchanged.
  std::optional<std::uint64_t> cut_after;
  // Answer only once this many requests (of any path) have arrived, so that requests made one
  // after another fail where requests made at once pass: 404 when they have not all arrived
  // within hold_limit.
  std::size_t hold_until_requests = 0;
  std::chrono::milliseconds hold_limit{20'000};
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and headers as received, CRLFs included
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values as sent
  // The first value of a header, the name compared without letter case.
  std::optional<std::string> header(const std::string& name) const;
};

// A CA and a certificate for 127.0.0.1 and localhost signed by it, made with the openssl tool.
struct TestCertificates {
  std::filesystem::path ca;    // PEM, to trust
  std::filesystem::path cert;  // PEM, the server's
  std::filesystem::path key;   // PEM, the server's
};
// Throws std::runtime_error when the tool fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

class UpdateServer {
 public:
  // Plain HTTP, or TLS with these certificates.
  explicit UpdateServer(std::optional<TestCertificates> tls = std::nullopt);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(const std::string& path) const;

  // Answers for a path (the query is part of it); other paths get 404.
  void route(const std::string& path, UpdateReply reply);
  // Lets every held answer (UpdateReply::hold) go on, those held later too.
  void release_held() { released_ = true; }
  // TLS only: accept connections but never complete the handshake.
  void stall_handshakes(bool on) { stall_handshakes_ = on; }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(const std::string& target) const;
  // The body bytes that the answers of a path handed to the connection, all requests together.
  std::uint64_t body_bytes_sent(const std::string& target) const;
  // Waits until the count of requests reaches n; whether it did within the timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections whose handling has not ended yet (a stalled or trickling one lasts until the client
  // leaves).
  int open_connections() const { return open_.load(); }

 private:
  struct Conn;
  void loop();
  void handle(int fd);
  void serve(Conn& conn, const std::string& target, const UpdateReply& reply);

  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stall_handshakes_{false};
  std::atomic<bool> released_{false};
  bool stopping_ = false;  // guarded by mu_
  std::atomic<int> open_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::set<int> live_fds_;
  std::map<std::string, UpdateReply> routes_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::uint64_t> sent_;
};

}  // namespace norvu_test
