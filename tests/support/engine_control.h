#pragma once
// The test side of the stand-in engine: the control file that steers a running engine, the reports
// it writes, a direct start of the engine jar, the machine-wide lock on the engine port, and the
// small process and socket tools that the end-to-end harness shares.
//
// Control file (JSON, re-read by the engine for every request and every 100 ms):
//   "paths": { "<path>" | "<path?query>" | "<prefix>*": <reply> | {"sequence": [<reply>...]} }
//   "script": JavaScript run by the page at "/" (an async function body with report, invoke,
//             listen and record in scope), "heartbeat_ms" (the page's ui_heartbeat period, 3000;
//             0 = never), "listen_delay_ms", "exit_at_start", "crash_after_ms" with "crash_code"
//             or "crash_signal", "stop_answering", "ignore_shutdown", "shutdown_exit_after_ms",
//             "shutdown_exit_code", "grandchild" (an argument vector started at start).
// Reports folder: start-<pid>.json (written whole by rename), requests.jsonl, results.jsonl
// (what pages posted to /__test/result) and events.jsonl (listening, port-taken, shutdown, exit,
// crash, control-error), one JSON object per line.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/files.h"

namespace norvu_test {

using norvu_lib::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kEnginePort = 8555;
inline constexpr const char* kPortLockFile = "/tmp/norvu-port-8555.lock";

// The built engine: <build>/resources/core.bin and its launcher link.
std::filesystem::path engine_jar();
std::filesystem::path engine_java();

// Calls `done` until it gives true or the timeout passes; true when it did. Polls, never sleeps
// longer than `step` between looks.
bool poll_until(const std::function<bool()>& done, Clock::duration timeout,
                Clock::duration step = 25ms);

// One answer of the engine. Fields left unset keep the engine's ordinary answer for the path.
struct EngineReply {
  std::optional<int> status;
  std::optional<std::string> body;  // bytes; sent as given, also when not UTF-8
  std::optional<std::string> content_type;
  std::optional<std::string> reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> version;  // "HTTP/1.0" for an old-style status line
  int delay_ms = 0;                    // pause before anything is written
  bool hang = false;                   // accept, read the request, never answer
  bool close = false;                  // close without a reply
  int split_ms = 0;                    // write the first split_at bytes, pause, write the rest
  int split_at = 10;
  bool chunked = false;  // Transfer-Encoding: chunked, in chunks of chunk_size (0: one chunk)
  int chunk_size = 0;
  bool no_content_length = false;  // body ends with the connection
  int trickle_ms = 0;              // the whole answer, trickle_bytes at a time with this pause
  int trickle_bytes = 1;

  Json to_json() const;
};

class EngineControl {
 public:
  // `path` is an exact path, a path with its query, or a prefix ending in '*'.
  EngineControl& reply(const std::string& path, const EngineReply& reply);
  // The nth request of the path gets the nth reply; the last one repeats.
  EngineControl& sequence(const std::string& path, const std::vector<EngineReply>& replies);
  EngineControl& script(std::string javascript);
  EngineControl& heartbeat_ms(int ms);
  EngineControl& listen_delay_ms(int ms);
  EngineControl& exit_at_start(int code);
  EngineControl& crash_after_ms(int ms, int exit_code = 1);
  EngineControl& crash_with_signal_after_ms(int ms, int signal);
  EngineControl& stop_answering(bool on = true);
  EngineControl& ignore_shutdown(bool on = true);
  EngineControl& shutdown_exit(int after_ms, int code = 0);
  EngineControl& grandchild(std::vector<std::string> argv = {"sleep", "1000"});
  // Any other key, for switches this builder does not name.
  EngineControl& set(const std::string& key, Json value);

  const Json& json() const { return json_; }

 private:
  Json json_ = Json::object();
};

// Writes the control file whole: a sibling, then one rename. Throws std::runtime_error.
void write_control_file(const std::filesystem::path& file, const EngineControl& control);

// The complete lines of a JSON-lines file (one object a line), parsed strictly: a last line still
// being appended (no newline yet) and empty lines are left out; a malformed complete line throws
// std::runtime_error naming the file and `what` the line holds.
std::vector<Json> read_json_lines(const std::filesystem::path& file,
                                  std::string_view what = "line");

// Reads what an engine (or several, one after the other) wrote into a reports folder. Lines are
// parsed strictly; a malformed complete line throws std::runtime_error (the engine is broken).
class EngineReports {
 public:
  explicit EngineReports(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  std::vector<Json> starts() const;  // ordered by start time
  std::vector<Json> requests() const;
  std::vector<Json> requests_for(std::string_view path) const;
  std::vector<Json> results() const;
  std::vector<Json> results_named(std::string_view name) const;
  std::vector<Json> events() const;
  std::vector<Json> events_named(std::string_view event) const;

  // The count-th start report (1-based) once it exists.
  std::optional<Json> wait_start(std::size_t count, Clock::duration timeout) const;
  // The nth request of a path once the engine logged it.
  std::optional<Json> wait_request(std::string_view path, Clock::duration timeout,
                                   std::size_t nth = 1) const;
  // The first result with this name (the `value` and `page` fields), once a page posted it.
  std::optional<Json> wait_result(std::string_view name, Clock::duration timeout) const;
  // The first event of this kind, of one process when pid is given.
  std::optional<Json> wait_event(std::string_view event, Clock::duration timeout,
                                 std::optional<pid_t> pid = std::nullopt) const;

 private:
  std::vector<Json> lines(const char* file) const;

  std::filesystem::path dir_;
};

// --- processes ---------------------------------------------------------------------------------

// Alive and not a zombie.
bool process_alive(pid_t pid);
// Whether the process's environment holds exactly this "NAME=value" entry.
bool process_has_env(pid_t pid, std::string_view entry);
// The value of a variable in the environment the process started with; "<unset>" without one.
std::string env_of(pid_t pid, const std::string& name);
// Every live process whose environment holds the entry. The harness marks everything it starts
// with a unique entry, so this finds its own processes and nobody else's.
std::vector<pid_t> processes_with_env(std::string_view entry);
// SIGKILLs every process holding the entry until none is left or the timeout passes; true when
// none is left.
bool kill_processes_with_env(std::string_view entry, Clock::duration timeout = 5s);

using EnvEntries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child started with posix_spawn: its own process group, stdin from /dev/null, stdout and
// stderr to files. The destructor SIGKILLs and reaps it.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
        const std::filesystem::path& cwd, const std::filesystem::path& out,
        const std::filesystem::path& err);  // throws std::runtime_error
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal for a signal death) once it ended within the timeout.
  std::optional<int> wait_exit(Clock::duration timeout);
  bool signal(int sig) const;

 private:
  void reap_now();
  void release();  // SIGKILL and reap

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The environment for a child: `base` entries, then `extra` (a nullopt value removes the name).
std::vector<std::string> build_env(const EnvEntries& base, const EnvEntries& extra);

// --- the engine port ---------------------------------------------------------------------------

// flock(2) on /tmp/norvu-port-8555.lock, shared by every engineer's tests on the machine. Held
// process-wide with a count, so a test may hold it twice (a left-over engine and the program).
// Taken as held when a parent process holds it (a run wrapped in `flock <file> ctest ...`).
class PortLock {
 public:
  explicit PortLock(Clock::duration timeout = 8min);  // throws std::runtime_error on time-out
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
};

// The processes that hold the port lock now (from /proc/locks).
std::vector<pid_t> port_lock_holders();
// Whether one of them is a parent, grandparent ... of this process. Test runs are wrapped in
// `flock /tmp/norvu-port-8555.lock ctest ...`; taking the lock again inside would wait for
// ourselves.
bool port_lock_held_by_ancestor();

// Whether 127.0.0.1:port can be bound now (SO_REUSEADDR, as the program tests it).
bool port_bindable(std::uint16_t port = kEnginePort);

// What a raw exchange saw: each read as it arrived, and how it ended.
struct RawReply {
  bool connected = false;
  std::vector<std::string> reads;
  bool closed = false;     // the peer closed (EOF or reset)
  bool timed_out = false;  // the time ran out first
  std::string all() const;
};
// Connects to 127.0.0.1:port, sends the bytes, and records reads until the peer closes or the
// timeout passes.
RawReply raw_exchange(std::uint16_t port, std::string_view request, Clock::duration timeout);
// "GET <path> HTTP/1.1" with Host localhost:<port> and Connection: close.
std::string get_request(std::string_view path, std::uint16_t port = kEnginePort);

// --- the engine started directly ---------------------------------------------------------------

struct StandInOptions {
  EngineControl control;
  std::vector<std::string> args;
  EnvEntries env;  // added to a small base environment
  std::uint16_t port = kEnginePort;
};

// `java -jar core.bin` with its own control file and reports folder, as a left-over engine or for
// tests of the engine itself. Holds the port lock while it lives. The destructor kills the engine
// and every process it started.
class StandInEngine {
 public:
  explicit StandInEngine(StandInOptions options = {});
  ~StandInEngine();

  pid_t pid() const { return child_.pid(); }
  const EngineReports& reports() const { return reports_; }
  void set_control(const EngineControl& control) const;
  // True once this engine reported that it listens.
  bool wait_listening(Clock::duration timeout = 20s) const;
  std::optional<int> wait_exit(Clock::duration timeout) { return child_.wait_exit(timeout); }
  bool signal(int sig) const { return child_.signal(sig); }
  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::filesystem::path& control_file() const { return control_file_; }
  // The environment entry that marks this engine and everything it starts.
  const std::string& marker() const { return marker_; }

 private:
  PortLock lock_;
  ScratchDir dir_{"norvu-engine"};
  std::filesystem::path control_file_;
  EngineReports reports_;
  std::string marker_;
  Child child_;
};

}  // namespace norvu_test
