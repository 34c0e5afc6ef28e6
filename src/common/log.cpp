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
  // The file opened at init: from then on a file that goes missing is made again.
  bool file_wanted = false;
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

// The log file for appending; only a regular file, and never through a link. O_NONBLOCK: a FIFO
// placed where the log goes must not hold the program.
int open_log(const std::filesystem::path& file) {
  int fd =
      ::open(file.c_str(),
             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (struct stat st{}; fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Whether the name still leads to the file we hold: a restart by another copy of the program, or
// someone removing the file, gives the name to another file (or none), and lines written into the
// old one would be lost from sight.
bool still_named_locked(const State& s) {
  struct stat held {};
  struct stat named {};
  return ::fstat(s.fd, &held) == 0 && ::lstat(s.options.file.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void reopen_locked(State& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = open_log(s.options.file);
}

// Starts the file afresh: what it holds becomes the previous file by a rename, which needs no
// space, so a full disk keeps the lines that explain it. Copying would need the space of the
// whole file; emptying after a failed copy would lose it.
bool restart_file_locked(State& s) {
  if (::rename(s.options.file.c_str(), previous_file(s.options.file).c_str()) != 0) return false;
  reopen_locked(s);
  return s.fd >= 0;
}

// Appends the line whole or not at all: a disk that fills up in the middle of it takes back the
// part written, so no reader meets half a line glued to the next.
void append_whole(int fd, std::string_view line, off_t size_before) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done > 0) (void)::ftruncate(fd, size_before);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void write_file_locked(State& s, const std::string& line) {
  if (!s.file_wanted) return;
  if (s.fd < 0 || !still_named_locked(s)) reopen_locked(s);
  if (s.fd < 0) return;
  const std::size_t cap = s.options.max_file_bytes;
  // The file's real size, not a counter: it may have been cut by someone else.
  struct stat st {};
  if (::fstat(s.fd, &st) != 0) return;
  std::size_t size = static_cast<std::size_t>(st.st_size);
  std::string_view out = line;
  std::string cut;
  if (cap > 0) {
    if (size > 0 && size + out.size() > cap) {
      // A file that cannot start afresh keeps what it holds; the line still reaches stdout.
      if (!restart_file_locked(s)) return;
      if (::fstat(s.fd, &st) != 0) return;
      size = static_cast<std::size_t>(st.st_size);
    }
    if (out.size() > cap) {
      cut = std::string(fit_line(out, cap));
      cut.push_back('\n');
      out = cut;
    }
  }
  append_whole(s.fd, out, static_cast<off_t>(size));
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
  s.file_wanted = false;
  if (options.file.empty()) return;
  std::error_code ec;
  if (options.file.has_parent_path())
    std::filesystem::create_directories(options.file.parent_path(), ec);
  s.fd = open_log(options.file);
  s.file_wanted = s.fd >= 0;
  if (s.fd < 0) {
    std::string msg = "log file " + options.file.string() +
                      " cannot be opened; logging to standard output only\n";
    (void)write_all(STDERR_FILENO, msg);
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
  if (s.options.to_stdout) (void)write_all(STDOUT_FILENO, line);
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
  (void)write_all(STDERR_FILENO, text);
}

void set_capture(std::function<void(Level, std::string_view target, std::string_view message)> f) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.capture = std::move(f);
}

}  // namespace norvu_lib::log
