/*
 * Shared plumbing for the end-to-end tests. EngineControl builds the JSON that tells the engine
 * how to answer, and write_control_file publishes it atomically. EngineReports reads back the
 * start, request, result and event files the engine writes. Child, build_env and the /proc scans
 * start, watch and kill processes, and PortLock serialises tests on the engine port across
 * processes with flock. raw_exchange talks to that port over plain TCP. Every wait goes through
 * poll_until, which repeats a check until it holds or a deadline passes.
 */
#include "support/engine_control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace norvu_test {

namespace fs = std::filesystem;

namespace {

// Standard base64 with '=' padding: three bytes become four characters, and a trailing one or two
// bytes are padded. "Ma" packs to 0x4D6100, whose 6-bit groups 19, 22 and 4 give "TWE=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
             (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
             (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Besides broken sequences, rejects overlong forms, surrogates and values above 0x10FFFF.
// "\xC0\x80" decodes to 0 in two bytes, below 0x80, so it fails; "\xED\xA0\x80" decodes to 0xD800,
// a surrogate, and fails.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = std::uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence's last byte is at i + n, which must still lie inside the text; a lone "\xC3" at
    // the end gives 1 >= 1 and fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = std::uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

void sleep_for(Clock::duration d) {
  std::this_thread::sleep_for(d);
}

}  // namespace

fs::path engine_jar() {
  return fs::path(NORVU_BUILD_DIR) / "resources" / "core.bin";
}
fs::path engine_java() {
  return fs::path(NORVU_BUILD_DIR) / "resources" / "jre-minimal" / "bin" / "java";
}

bool poll_until(const std::function<bool()>& done, Clock::duration timeout, Clock::duration step) {
  // The check runs before the deadline test, so a zero timeout still checks once. Each sleep is
  // cut to the time left, so the wait ends close to the deadline.
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (done()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    sleep_for(std::min<Clock::duration>(step, deadline - now));
  }
}

// --- control -----------------------------------------------------------------------------------

Json EngineReply::to_json() const {
  // Only fields that were set are written, so the file holds just the overrides. split_at and
  // trickle_bytes go out only with their timing, and chunk_size only with chunked.
  Json j = Json::object();
  if (status) j["status"] = *status;
  if (reason) j["reason"] = *reason;
  if (body) {
    // JSON text must be valid UTF-8, so a body that is not goes out base64 under its own key.
    if (valid_utf8(*body)) {
      j["body"] = *body;
    } else {
      j["body_b64"] = base64(*body);
    }
  }
  if (content_type) j["content_type"] = *content_type;
  if (!headers.empty()) {
    Json h = Json::object();
    for (const auto& [name, value] : headers) h[name] = value;
    j["headers"] = h;
  }
  if (version) j["version"] = *version;
  if (delay_ms > 0) j["delay_ms"] = delay_ms;
  if (hang) j["hang"] = true;
  if (close) j["close"] = true;
  if (split_ms > 0) {
    j["split_ms"] = split_ms;
    j["split_at"] = split_at;
  }
  if (chunked) {
    j["chunked"] = true;
    if (chunk_size > 0) j["chunk_size"] = chunk_size;
  }
  if (no_content_length) j["no_content_length"] = true;
  if (trickle_ms > 0) {
    j["trickle_ms"] = trickle_ms;
    j["trickle_bytes"] = trickle_bytes;
  }
  return j;
}

EngineControl& EngineControl::reply(const std::string& path, const EngineReply& reply) {
  // A path holds either one reply or one sequence; a later call for the same path replaces it.
  json_["paths"][path] = reply.to_json();
  return *this;
}

EngineControl& EngineControl::sequence(const std::string& path,
                                       const std::vector<EngineReply>& replies) {
  Json steps = Json::array();
  for (const auto& r : replies) steps.push_back(r.to_json());
  json_["paths"][path] = Json{{"sequence", steps}};
  return *this;
}

EngineControl& EngineControl::script(std::string javascript) {
  json_["script"] = std::move(javascript);
  return *this;
}
EngineControl& EngineControl::heartbeat_ms(int ms) {
  return set("heartbeat_ms", ms);
}
EngineControl& EngineControl::listen_delay_ms(int ms) {
  return set("listen_delay_ms", ms);
}
EngineControl& EngineControl::exit_at_start(int code) {
  return set("exit_at_start", code);
}
EngineControl& EngineControl::crash_after_ms(int ms, int exit_code) {
  set("crash_after_ms", ms);
  return set("crash_code", exit_code);
}
EngineControl& EngineControl::crash_with_signal_after_ms(int ms, int signal) {
  set("crash_after_ms", ms);
  return set("crash_signal", signal);
}
EngineControl& EngineControl::stop_answering(bool on) {
  return set("stop_answering", on);
}
EngineControl& EngineControl::ignore_shutdown(bool on) {
  return set("ignore_shutdown", on);
}
EngineControl& EngineControl::shutdown_exit(int after_ms, int code) {
  set("shutdown_exit_after_ms", after_ms);
  return set("shutdown_exit_code", code);
}
EngineControl& EngineControl::grandchild(std::vector<std::string> argv) {
  return set("grandchild", Json(std::move(argv)));
}
EngineControl& EngineControl::set(const std::string& key, Json value) {
  json_[key] = std::move(value);
  return *this;
}

void write_control_file(const fs::path& file, const EngineControl& control) {
  fs::path tmp = file;
  // The text goes to a pid-named file beside the target, and rename then replaces the target in
  // one step, so an engine never reads half a control file. A failed flush or rename throws.
  tmp += fmt::format(".tmp-{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << control.json().dump() << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) throw std::runtime_error("cannot rename " + tmp.string() + ": " + ec.message());
}

// --- reports -----------------------------------------------------------------------------------

std::vector<Json> read_json_lines(const fs::path& file, std::string_view what) {
  std::string text = read_file(file);
  std::vector<Json> out;
  std::size_t start = 0;
  // Only complete lines: the writer may be in the middle of appending the last one.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(text.data() + start, nl - start);
    // Blank lines are skipped; a malformed complete line throws with the file, the kind and the
    // line itself.
    if (line.empty()) continue;
    try {
      out.push_back(Json::parse(line));
    } catch (const Json::exception& e) {
      throw std::runtime_error(
          fmt::format("{}: malformed {} \"{}\": {}", file.string(), what, line, e.what()));
    }
  }
  return out;
}

std::vector<Json> EngineReports::lines(const char* file) const {
  return read_json_lines(dir_ / file);
}

std::vector<Json> EngineReports::starts() const {
  std::vector<Json> out;
  std::error_code ec;
  // The error-code form yields no entries while the folder does not exist, before any engine has
  // started.
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    auto name = entry.path().filename().string();
    if (name.rfind("start-", 0) != 0 || entry.path().extension() != ".json") continue;
    std::string text = read_file(entry.path());
    try {
      out.push_back(Json::parse(text));
    } catch (const Json::exception& e) {
      throw std::runtime_error(
          fmt::format("{}: unreadable start report: {}", entry.path().string(), e.what()));
    }
  }
  // Directory order is unspecified, so reports are sorted by time_ms and then pid, with missing
  // fields read as 0; the first element is the oldest start.
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return std::pair(a.value("time_ms", 0LL), a.value("pid", 0LL)) <
           std::pair(b.value("time_ms", 0LL), b.value("pid", 0LL));
  });
  return out;
}

std::vector<Json> EngineReports::requests() const {
  return lines("requests.jsonl");
}
std::vector<Json> EngineReports::results() const {
  return lines("results.jsonl");
}
std::vector<Json> EngineReports::events() const {
  return lines("events.jsonl");
}

namespace {
std::vector<Json> filter(std::vector<Json> all, const char* key, std::string_view value) {
  std::vector<Json> out;
  for (auto& j : all) {
    auto it = j.find(key);
    // Only string values equal to the text count; a missing key or a number never matches.
    if (it != j.end() && it->is_string() && it->get_ref<const std::string&>() == value) {
      out.push_back(std::move(j));
    }
  }
  return out;
}
}  // namespace

std::vector<Json> EngineReports::requests_for(std::string_view path) const {
  return filter(requests(), "path", path);
}
std::vector<Json> EngineReports::results_named(std::string_view name) const {
  return filter(results(), "name", name);
}
std::vector<Json> EngineReports::events_named(std::string_view event) const {
  return filter(events(), "event", event);
}

std::optional<Json> EngineReports::wait_start(std::size_t count, Clock::duration timeout) const {
  std::optional<Json> found;
  poll_until(
      [&] {
        auto all = starts();
        // count is 1-based, so 2 waits for the second start; 0 never matches and waits out the
        // timeout.
        if (all.size() >= count && count > 0) found = all[count - 1];
        return found.has_value();
      },
      timeout);
  return found;
}

std::optional<Json> EngineReports::wait_request(std::string_view path, Clock::duration timeout,
                                                std::size_t nth) const {
  std::optional<Json> found;
  poll_until(
      [&] {
        auto all = requests_for(path);
        // nth is 1-based in the same way, counted only among requests for this path.
        if (nth > 0 && all.size() >= nth) found = all[nth - 1];
        return found.has_value();
      },
      timeout);
  return found;
}

std::optional<Json> EngineReports::wait_result(std::string_view name,
                                               Clock::duration timeout) const {
  std::optional<Json> found;
  poll_until(
      [&] {
        auto all = results_named(name);
        if (!all.empty()) found = all.front();
        return found.has_value();
      },
      timeout);
  return found;
}

std::optional<Json> EngineReports::wait_event(std::string_view event, Clock::duration timeout,
                                              std::optional<pid_t> pid) const {
  std::optional<Json> found;
  poll_until(
      [&] {
        for (auto& e : events_named(event)) {
          // Without a pid, any engine's event counts. With one, an event lacking a pid reads as -1
          // and never matches.
          if (!pid || e.value("pid", -1LL) == *pid) {
            found = std::move(e);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// --- processes ---------------------------------------------------------------------------------

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  // The stat text reads "pid (comm) state ...", and comm may hold spaces and ')', so the state is
  // taken two characters after the last ')'. Zombie (Z) and dead (X) states count as not alive, as
  // does text with no ')'.
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

bool process_has_env(pid_t pid, std::string_view entry) {
  // The environment is NUL-separated, and the entry must equal a whole NAME=value item, so a
  // prefix does not match.
  std::string env = read_file(fmt::format("/proc/{}/environ", pid));
  std::size_t start = 0;
  while (start < env.size()) {
    auto end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env.data() + start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

std::string env_of(pid_t pid, const std::string& name) {
  const std::string env = read_file(fmt::format("/proc/{}/environ", pid));
  // Each item's start is compared with "NAME=" and the rest of that item returned; "<unset>" comes
  // back when none has the name.
  const std::string prefix = name + "=";
  for (std::size_t start = 0; start < env.size();) {
    auto end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    if (env.compare(start, prefix.size(), prefix) == 0) {
      return env.substr(start + prefix.size(), end - start - prefix.size());
    }
    start = end + 1;
  }
  return "<unset>";
}

std::vector<pid_t> processes_with_env(std::string_view entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    // Only all-digit names under /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    // The test's own process is never a target, even when its environment carries the entry.
    if (pid == ::getpid()) continue;
    // process_alive drops zombies, which SIGKILL cannot remove, so they do not keep the sweep
    // going.
    if (process_has_env(pid, entry) && process_alive(pid)) out.push_back(pid);
  }
  return out;
}

bool kill_processes_with_env(std::string_view entry, Clock::duration timeout) {
  // A process in the middle of exec shows an empty environment for a moment, so one scan that
  // finds nothing proves nothing: only a few in a row do.
  int empty_scans = 0;
  return poll_until(
      [&] {
        auto pids = processes_with_env(entry);
        // SIGKILL goes out again on every scan, which catches processes started after the previous
        // scan.
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        empty_scans = pids.empty() ? empty_scans + 1 : 0;
        // With the 20 ms step, three empty scans in a row take about 40 ms; false when the timeout
        // passes first.
        return empty_scans >= 3;
      },
      timeout, 20ms);
}

// Base {A=1, B=2} with extra {B=nullopt, C=3} gives "A=1" and "C=3". An extra entry replaces a
// name in place or is appended, and a nullopt value from either list drops the name.
std::vector<std::string> build_env(const EnvEntries& base, const EnvEntries& extra) {
  std::vector<std::pair<std::string, std::optional<std::string>>> merged = base;
  for (const auto& [name, value] : extra) {
    auto it =
        std::find_if(merged.begin(), merged.end(), [&](const auto& p) { return p.first == name; });
    if (it != merged.end()) {
      it->second = value;
    } else {
      merged.emplace_back(name, value);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
             const fs::path& cwd, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard input is /dev/null, and the output files are created or truncated for each child.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Nothing but the three streams: a run wrapped in flock passes the lock's descriptor down, and a
  // child that outlived its test would hold the lock for everyone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own group: a terminal's Ctrl-C to the test run does not reach it first, and signals
  // meant for it never hit the test.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its own pid. The empty mask and
  // the default dispositions keep it from inheriting signals the test blocks or ignores.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path. Its error comes back as the
  // return value, not in errno.
  int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // With pid -1 the destructor signals nothing.
    pid_ = -1;
    throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  }
}

// The moved-from Child is left with pid -1, so its destructor does nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, {})) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Kills and reaps the process this Child held before taking over the other's.
    release();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, {});
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  // A reaped pid may already belong to another process, so only an unreaped child is killed; the
  // wait repeats only on EINTR.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void Child::reap_now() {
  if (pid_ <= 0 || exit_code_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A signal death maps to 128 + signal, so SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

bool Child::running() {
  reap_now();
  return pid_ > 0 && !exit_code_;
}

std::optional<int> Child::wait_exit(Clock::duration timeout) {
  poll_until(
      [&] {
        reap_now();
        // A Child that never started (pid <= 0) ends the wait at once. nullopt at the timeout
        // means the process still ran.
        return exit_code_.has_value() || pid_ <= 0;
      },
      timeout, 10ms);
  return exit_code_;
}

bool Child::signal(int sig) const {
  // No signal goes out once the child is reaped, since its pid may have been reused.
  return pid_ > 0 && !exit_code_ && ::kill(pid_, sig) == 0;
}

// --- the engine port ---------------------------------------------------------------------------

namespace {
// Count and descriptor are per process: the first PortLock takes the flock, nested ones share it,
// and the last releases it.
std::mutex g_port_lock_mutex;
int g_port_lock_fd = -1;
int g_port_lock_count = 0;
}  // namespace

namespace {

// Reads the field after the state; 0 when unreadable, which ends any walk up the tree.
pid_t parent_pid_of(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + paren + 2, "%*c %d", &ppid) != 1) return 0;
  return ppid;
}

// Every process with the lock file open, and its command line: a lock inherited by a left-over
// process is held until that process ends, so name it.
std::string describe_lock_users() {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      // A process is named once, at its first descriptor that links to the lock file. NULs in its
      // command line become spaces, and the line is cut to 160 characters.
      if (fs::read_symlink(fd.path(), link_ec) == kPortLockFile) {
        std::string cmdline = read_file(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        out += fmt::format("[pid {}: {}] ", name, cmdline.substr(0, 160));
        break;
      }
    }
  }
  return out.empty() ? "no process found" : out;
}

}  // namespace

std::vector<pid_t> port_lock_holders() {
  struct stat st {};
  if (::stat(kPortLockFile, &st) != 0) return {};
  std::vector<pid_t> holders;
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 6580 fe:00:10953407 0 EOF"; waiters carry "->" after the id.
    std::istringstream fields(line);
    std::string id, kind, mode, access, device;
    long pid = 0;
    // Waiter lines carry "->" in the second field, so they fail the FLOCK test and are skipped.
    if (!(fields >> id >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> device)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The device field is hex major:minor followed by a decimal inode; a lock counts only when all
    // three equal the lock file's.
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) {
      holders.push_back(static_cast<pid_t>(pid));
    }
  }
  return holders;
}

bool port_lock_held_by_ancestor() {
  auto holders = port_lock_holders();
  if (holders.empty()) return false;
  // The walk starts at the parent and stops before pid 1. When a wrapper around the test run holds
  // the lock, the test must not wait on its own ancestor, which would never release it.
  for (pid_t p = parent_pid_of(::getpid()); p > 1; p = parent_pid_of(p)) {
    if (std::find(holders.begin(), holders.end(), p) != holders.end()) return true;
  }
  return false;
}

PortLock::PortLock(Clock::duration timeout) {
  std::lock_guard guard(g_port_lock_mutex);
  // Only the first PortLock in this process takes the lock; later ones just add to the count.
  if (g_port_lock_count++ > 0) return;
  // When an ancestor holds the lock, the count still rises but no descriptor is kept, so the
  // destructor has nothing to close.
  if (port_lock_held_by_ancestor()) return;
  // O_CLOEXEC: a child that inherited the descriptor would keep the lock after the test ends.
  int fd = ::open(kPortLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The count returns to 0 before the throw, so a later PortLock starts over.
    g_port_lock_count = 0;
    throw std::runtime_error(fmt::format("open {}: {}", kPortLockFile, std::strerror(errno)));
  }
  auto told_at = Clock::now() + 5s;
  bool locked = poll_until(
      [&] {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // The first notice comes after 5 s and further ones every 60 s, each naming the processes
        // that hold the file open.
        if (Clock::now() >= told_at) {
          std::cerr << "[harness] waiting for " << kPortLockFile
                    << ", open in: " << describe_lock_users() << '\n';
          told_at = Clock::now() + 60s;
        }
        return false;
      },
      timeout, 50ms);
  if (!locked) {
    ::close(fd);
    g_port_lock_count = 0;
    throw std::runtime_error(fmt::format("{} still held after the wait; open in: {}", kPortLockFile,
                                         describe_lock_users()));
  }
  g_port_lock_fd = fd;
  // A holder before us should have ended its engines; say so plainly when one is still there.
  if (!poll_until([] { return port_bindable(kEnginePort); }, 5s, 50ms)) {
    std::cerr << "[harness] warning: 127.0.0.1:" << kEnginePort
              << " is still taken after the port lock was acquired\n";
  }
}

PortLock::~PortLock() {
  std::lock_guard guard(g_port_lock_mutex);
  // Only the last PortLock of the process unlocks and closes.
  if (--g_port_lock_count > 0) return;
  if (g_port_lock_fd >= 0) {
    ::flock(g_port_lock_fd, LOCK_UN);
    ::close(g_port_lock_fd);
    g_port_lock_fd = -1;
  }
}

bool port_bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string RawReply::all() const {
  std::string out;
  // The reads are joined in arrival order.
  for (const auto& r : reads) out += r;
  return out;
}

RawReply raw_exchange(std::uint16_t port, std::string_view request, Clock::duration timeout) {
  RawReply reply;
  auto deadline = Clock::now() + timeout;
  // One deadline covers connecting, sending and reading. left_ms never goes below 0, so poll then
  // returns at once.
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A non-blocking connect usually reports EINPROGRESS; the socket becoming writable with SO_ERROR
  // 0 means it succeeded. A refused connection leaves connected false.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, left_ms()) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      rc = 0;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return reply;
  }
  reply.connected = true;
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) != 1) {
      reply.timed_out = true;
      ::close(fd);
      return reply;
    }
    // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test; EAGAIN and
    // EINTR just retry.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      reply.closed = true;
      ::close(fd);
      return reply;
    }
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left_ms());
    if (ready == 0) {
      reply.timed_out = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      // Each recv is kept as its own piece, so a test can see how the engine split or trickled its
      // answer.
      reply.reads.emplace_back(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      reply.closed = true;
      break;
    }
  }
  ::close(fd);
  return reply;
}

std::string get_request(std::string_view path, std::uint16_t port) {
  // Connection: close asks the engine to end the connection after its answer, so raw_exchange
  // stops at the close instead of the timeout.
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n", path,
                     port);
}

// --- the engine started directly ---------------------------------------------------------------

StandInEngine::StandInEngine(StandInOptions options)
    : control_file_(dir_.path() / "control.json"), reports_(dir_.path() / "reports") {
  // The reports folder lies inside this engine's own temporary folder, so the marker is unique and
  // matches the engine and anything it starts.
  marker_ = "NORVU_TEST_ENGINE_REPORTS=" + reports_.dir().string();
  write_control_file(control_file_, options.control);
  EnvEntries base = {
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"HOME", dir_.path().string()},
      {"NORVU_PORT", std::to_string(options.port)},
      {"NORVU_TEST_ENGINE_CONTROL", control_file_.string()},
      {"NORVU_TEST_ENGINE_REPORTS", reports_.dir().string()},
  };
  std::vector<std::string> argv = {engine_java().string(), "-jar", engine_jar().string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The engine runs in its own folder, with HOME pointing there; options.env can override or
  // remove base names.
  child_ = Child(argv, build_env(base, options.env), dir_.path(), dir_.path() / "stdout.txt",
                 dir_.path() / "stderr.txt");
}

StandInEngine::~StandInEngine() {
  // The direct child is killed and reaped first, then the marker sweep takes any process it
  // started.
  child_ = Child();  // kills and reaps the engine
  kill_processes_with_env(marker_);
}

void StandInEngine::set_control(const EngineControl& control) const {
  write_control_file(control_file_, control);
}

bool StandInEngine::wait_listening(Clock::duration timeout) const {
  // Filtered by the child's pid, so a listening event from another engine writing to the same
  // reports does not count.
  return reports_.wait_event("listening", timeout, child_.pid()).has_value();
}

std::string StandInEngine::stdout_text() const {
  return read_file(dir_.path() / "stdout.txt");
}
std::string StandInEngine::stderr_text() const {
  return read_file(dir_.path() / "stderr.txt");
}

}  // namespace norvu_test
