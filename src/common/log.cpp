// The logging facility: standard output and one size-capped file.
//
// Every line is formatted whole and written with a single write(2) per sink while one mutex is
// held, so lines of concurrent writers never interleave and the size check and the restart of the
// file cannot race with another writer's append.
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "common/files.h"

namespace norvu_lib::log {

namespace {

struct State {
  std::timed_mutex mu;
  Options options;
  int fd = -1;
  std::function<void(Level, std::string_view, std::string_view)> capture;
};

State& state() {
  // Never destroyed: worker threads may still log while static destructors run at exit.
  static State* s = new State();
  return *s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string utc_stamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  if (secs > now) secs -= seconds(1);  // before 1970 the cast rounds toward zero
  auto millis = duration_cast<milliseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(millis));
  return buf;
}

// Writes all of data; a short write is continued, an interrupted one retried.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Cuts a line that alone is larger than the file may be, at a UTF-8 character boundary.
std::string_view fit_line(std::string_view line, std::size_t max_bytes) {
  if (line.size() <= max_bytes || max_bytes == 0) return line;
  std::size_t cut = max_bytes - 1;  // room for the newline
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

// Where the file's content goes when the file starts afresh: "norvu.log" keeps "norvu.prev.log".
std::filesystem::path previous_file(const std::filesystem::path& file) {
  return file.parent_path() / (file.stem().string() + ".prev" + file.extension().string());
}

// Copies what the file holds (its last `cap` bytes, for a file someone else made larger) over the
// previous file, so a restart never takes the lines that explain it. Copied rather than renamed:
// another copy of the program may have the same file open, and keeps writing into the one file.
void keep_previous_locked(State& s, std::size_t size, std::size_t cap) {
  const std::size_t take = cap > 0 && size > cap ? cap : size;
  std::string content(take, '\0');
  std::size_t got = 0;
  while (got < take) {
    ssize_t n =
        ::pread(s.fd, content.data() + got, take - got, static_cast<off_t>(size - take + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  // A failure leaves the previous file as it was; the log itself must go on regardless.
  (void)write_replacing(previous_file(s.options.file), content, 0600);
}

void write_file_locked(State& s, const std::string& line) {
  if (s.fd < 0) return;
  const std::size_t cap = s.options.max_file_bytes;
  std::string_view out = line;
  if (cap > 0) {
    // The file's real size, not a counter: it may have been removed or cut by someone else.
    struct stat st {};
    std::size_t size = ::fstat(s.fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    if (size + out.size() > cap) {
      // The file starts afresh; what it held is kept as the previous file.
      if (size > 0) keep_previous_locked(s, size, cap);
      if (::ftruncate(s.fd, 0) != 0) return;
      if (out.size() > cap) {
        std::string cut(fit_line(out, cap));
        cut.push_back('\n');
        write_all(s.fd, cut);
        return;
      }
    }
  }
  write_all(s.fd, out);
}

}  // namespace

void init(const Options& options) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  s.options = options;
  if (options.file.empty()) return;
  std::error_code ec;
  if (options.file.has_parent_path())
    std::filesystem::create_directories(options.file.parent_path(), ec);
  // Read too, for the copy that a restart keeps. O_NONBLOCK: a FIFO placed where the log goes
  // must not hold the start-up; only a regular file is used.
  s.fd = ::open(options.file.c_str(),
                O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (struct stat st{}; s.fd >= 0 && (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(s.fd);
    s.fd = -1;
  }
  if (s.fd < 0) {
    std::string msg = "log file " + options.file.string() +
                      " cannot be opened; logging to standard output only\n";
    write_all(STDERR_FILENO, msg);
  }
}

bool enabled(Level level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return level <= s.options.threshold;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::string line;
  line.reserve(message.size() + target.size() + 48);
  line += '[';
  line += utc_stamp();
  line += "][";
  line += level_name(level);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  line += '\n';

  std::lock_guard lock(s.mu);
  if (level > s.options.threshold) return;
  if (s.options.to_stdout) write_all(STDOUT_FILENO, line);
  write_file_locked(s, line);
  // Called under the lock so a test sees lines in the order they were written; the hook must not
  // log itself.
  if (s.capture) s.capture(level, target, message);
}

void flush() {
  auto& s = state();
  // Called on the way out of the process, possibly while another thread holds the lock forever
  // (the watchdog ends a stuck process): give up rather than hang.
  std::unique_lock lock(s.mu, std::chrono::seconds(1));
  std::fflush(stdout);
  if (lock.owns_lock() && s.fd >= 0) ::fdatasync(s.fd);
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void stderr_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(STDERR_FILENO, text);
}

void set_capture(std::function<void(Level, std::string_view target, std::string_view message)> f) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.capture = std::move(f);
}

}  // namespace norvu_lib::log
