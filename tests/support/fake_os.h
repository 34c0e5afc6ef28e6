#pragma once
// Fakes of the operating-system services. Each records what it was asked (with the exact time-outs
// and limits) and answers what the test scripted. Thread-safe: the core's workers call them too.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"

namespace norvu_test {

namespace platform = norvu_lib::platform;
using Ms = std::chrono::milliseconds;

// Loopback TCP. A connection's peer answers a request by path; reads hand out the answer's bytes
// and then the end of the stream.
class FakeNet final : public platform::Net {
 public:
  struct Call {
    std::string op;  // "connect", "request", "read", "read_to_end", "can_connect", "port_is_free"
    uint16_t port = 0;
    Ms timeout{0};              // connect, read, read_to_end (per read), can_connect
    std::optional<Ms> overall;  // connect
    std::string path;           // request
    bool operator==(const Call&) const = default;
  };

  using Accepts = std::function<bool(uint16_t port)>;
  using Answer = std::function<std::optional<std::string>(uint16_t port, const std::string& path)>;
  // Whether the port takes connections (default: yes).
  void set_accepts(Accepts accepts);
  // The answer to a request (default: "HTTP/1.1 200 OK\r\n\r\n"); none: the peer took the request
  // and never answers, so every read times out. It may block, as a stalled peer would.
  void set_answer(Answer answer);
  // Whether a bind of the port would succeed (default: yes).
  void set_free(Accepts free);
  // Every port takes connections and answers 200, or refuses connections.
  void engine_up(bool up);
  // The peer keeps the connection open after its answer (default: it closes): a read past the
  // answer times out instead of seeing the end of the stream.
  void set_held_open(bool held);
  bool held_open() const;

  std::vector<Call> calls() const;
  // The calls of one kind, in order.
  std::vector<Call> calls(const std::string& op) const;
  void clear();

  // The hold of [::1]:port (not among the calls): it fails with this error when one is set.
  void set_claim_error(std::optional<std::string> error);
  int claims() const;
  norvu_lib::Result<std::unique_ptr<platform::PortClaim>> claim_ipv6_loopback(
      uint16_t port) override;
  bool can_connect(uint16_t port, Ms timeout) override;
  bool port_is_free(uint16_t port) override;
  norvu_lib::Result<std::unique_ptr<platform::Connection>> connect(
      uint16_t port, Ms timeout, std::optional<Ms> overall) override;

  void record(Call call);
  std::optional<std::string> answer_for(uint16_t port, const std::string& path);

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Accepts accepts_ = [](uint16_t) { return true; };
  Answer answer_ = [](uint16_t, const std::string&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\n\r\n");
  };
  Accepts free_ = [](uint16_t) { return true; };
  bool held_open_ = false;
  std::optional<std::string> claim_error_;
  int claims_ = 0;
};

// A child whose end the test decides.
class FakeChild final : public platform::Child {
 public:
  struct State {
    std::mutex mu;
    uint32_t pid = 0;
    std::optional<platform::ExitStatus> ended;
    int kills = 0;
    bool survives_kill = false;            // a kill does not end it
    std::vector<std::optional<Ms>> waits;  // the limit of each wait
  };
  explicit FakeChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
  uint32_t pid() const override;
  norvu_lib::Result<std::optional<platform::ExitStatus>> try_wait() override;
  norvu_lib::Result<std::optional<platform::ExitStatus>> wait(std::optional<Ms> limit) override;
  norvu_lib::Status kill() override;

 private:
  std::shared_ptr<State> state_;
};

class FakeSpawner final : public platform::Spawner {
 public:
  // Why spawning fails; none: it succeeds.
  std::optional<std::string> spawn_error;
  // Executables find_in_path knows, by name.
  std::map<std::string, std::filesystem::path> executables;
  // Called at the start of each spawn, outside the fake's lock: it may block, as a slow spawn
  // would (set it before the spawner is shared).
  std::function<void(const platform::ProcessSpec&)> on_spawn;

  norvu_lib::Result<std::unique_ptr<platform::Child>> spawn(
      const platform::ProcessSpec& spec) override;
  std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                    const std::string& path_list) override;
  // A captured run: recorded, and answered by `run` (default: the program cannot be started).
  std::function<norvu_lib::Result<platform::RunOutcome>(const platform::RunSpec&)> run;
  norvu_lib::Result<platform::RunOutcome> run_captured(const platform::RunSpec& spec) override;
  std::vector<platform::RunSpec> runs() const;

  std::vector<platform::ProcessSpec> specs() const;
  // The state of the n-th child spawned (0-based); the test ends it.
  std::shared_ptr<FakeChild::State> child(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  std::vector<platform::ProcessSpec> specs_;
  std::vector<platform::RunSpec> runs_;
  std::vector<std::shared_ptr<FakeChild::State>> children_;
  uint32_t next_pid_ = 4000;
};

class FakeProcesses final : public platform::Processes {
 public:
  std::vector<uint32_t> found;                     // what find_processes gives
  std::vector<uint32_t> listeners;                 // what port_listeners gives
  std::vector<platform::ListeningSocket> sockets;  // what listening_sockets gives
  // Who runs each process (by pid); a pid not listed runs as `own`; `gone` pids have no user.
  std::map<uint32_t, uint32_t> users;
  std::vector<uint32_t> gone;
  uint32_t own = 1000;
  // Account names by user id; an id not listed is its number.
  std::map<uint32_t, std::string> names = {{0, "root"}, {1000, "me"}, {65534, "nobody"}};
  // The descendants of each root.
  std::map<uint32_t, std::vector<uint32_t>> trees;
  // Called for each kill_tree, after it is recorded.
  std::function<void(uint32_t pid)> on_kill;

  std::vector<uint32_t> find_processes(const std::vector<std::string>& names,
                                       const std::string& needle) override;
  std::vector<uint32_t> port_listeners(uint16_t port) override;
  std::vector<platform::ListeningSocket> listening_sockets(uint16_t port) override;
  std::vector<platform::ListeningSocket> listening_entries(uint16_t port) override;
  std::optional<uint32_t> process_user(uint32_t pid) override;
  // How often the search for the holders ran (listening_sockets), and how often the tables alone
  // were read (listening_entries).
  int holder_searches() const;
  int table_reads() const;
  uint32_t own_user() override;
  std::string user_name(uint32_t uid) override;
  std::optional<std::filesystem::path> exe_path(uint32_t pid) override;
  std::vector<uint32_t> descendants(uint32_t root) override;
  // A process is alive until it is killed.
  bool alive(uint32_t pid) override;
  void kill_process(uint32_t pid) override;
  void kill_tree(uint32_t root) override;

  // Every pid that kill_tree or kill_process was given, in order.
  std::vector<uint32_t> killed() const;
  // The arguments of each find_processes call: "names|needle".
  std::vector<std::string> searches() const;

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> killed_;
  std::vector<std::string> searches_;
  int holder_searches_ = 0;
  int table_reads_ = 0;
};

class FakePaths final : public platform::Paths {
 public:
  std::optional<std::filesystem::path> profile, roaming, local, state, desktop, temp, cache;
  std::map<platform::UserDir, std::filesystem::path> user_dirs;  // besides the desktop
  norvu_lib::Result<std::filesystem::path> exe = std::filesystem::path("/opt/norvu/norvu");

  std::optional<std::filesystem::path> profile_dir() override { return profile; }
  std::optional<std::filesystem::path> roaming_app_data_dir() override { return roaming; }
  std::optional<std::filesystem::path> local_app_data_dir() override { return local; }
  std::optional<std::filesystem::path> state_dir() override { return state; }
  std::optional<std::filesystem::path> desktop_dir() override { return desktop; }
  std::optional<std::filesystem::path> user_dir(platform::UserDir dir) override {
    if (dir == platform::UserDir::Desktop) return desktop;
    auto it = user_dirs.find(dir);
    if (it == user_dirs.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::filesystem::path> cache_dir() override { return cache; }
  std::optional<std::filesystem::path> user_temp_dir() override { return temp; }
  norvu_lib::Result<std::filesystem::path> own_executable() override { return exe; }
};

// An environment of the test's own.
using FakeEnvironment = platform::VariableMap;

class FakeSystemInfo final : public platform::SystemInfo {
 public:
  std::optional<std::string> host = "host", user = "user";
  std::vector<std::string> languages;
  std::optional<std::string> host_name() override { return host; }
  std::optional<std::string> user_name() override { return user; }
  std::vector<std::string> preferred_ui_languages() override { return languages; }
};

class FakeRandom final : public platform::Random {
 public:
  std::optional<std::string> error;  // fails with this text
  uint8_t next = 0;                  // bytes count up from here
  norvu_lib::Status fill(uint8_t* data, std::size_t size) override;
};

// A clock whose sleeps advance it at once; its wall clock reads unix_base seconds plus the time
// elapsed.
class FakeClock : public platform::Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms.load()));
  }
  std::chrono::system_clock::time_point system_now() override {
    if (before_1970) return std::chrono::system_clock::time_point(std::chrono::seconds(-1));
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<long long>(unix_base) * 1000 + elapsed_ms.load()));
  }
  void sleep(std::chrono::milliseconds d) override {
    elapsed_ms += d.count();
    if (on_slept) on_slept(d);
    if (on_sleep) on_sleep(elapsed_ms.load());
  }
  void advance(std::chrono::milliseconds d) { elapsed_ms += d.count(); }

  std::atomic<long long> elapsed_ms{0};
  // Called after each sleep with the time reached (set it before the clock is shared).
  std::function<void(long long elapsed_ms)> on_sleep;
  // Called after each sleep with its length, before on_sleep (set it before the clock is shared).
  std::function<void(std::chrono::milliseconds slept)> on_slept;
  uint64_t unix_base = 1'800'000'000;
  bool before_1970 = false;
};

// The program's own services (the real machine), for tests that mean to reach it.
platform::OsServices real_os();

// All of the above together, for an App or a subsystem of the test's own.
struct FakeOsServices {
  FakeNet net;
  FakeProcesses proc;
  FakeSpawner spawn;
  FakePaths paths;
  FakeEnvironment env;
  FakeSystemInfo info;
  FakeRandom random;
  FakeClock clock;

  FakeOsServices() = default;
  FakeOsServices(const FakeOsServices&) = delete;
  FakeOsServices& operator=(const FakeOsServices&) = delete;
  platform::OsServices services();
};

// The name the unit tests give the set.
using FakeOs = FakeOsServices;

}  // namespace norvu_test
