#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "common/file_handle.h"
#include "common/text.h"

namespace norvu_lib {

namespace fs = std::filesystem;

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The hidden sibling of `name` that writer `pid`'s n-th replace uses. Hidden and unique: two
// writers never share a sibling, and folders that are read by name patterns (autostart,
// applications) never list one. The name is cut so the sibling fits where the file itself fits
// (255 bytes a name).
std::string sibling_name(const std::string& name, long long pid, unsigned long long n) {
  const std::string suffix = ".tmp-" + std::to_string(pid) + "-" + std::to_string(n);
  return "." + name.substr(0, 254 - std::min<std::size_t>(254, suffix.size())) + suffix;
}

// The replaces of this process under way, by their number: a sibling that carries our pid but
// none of these numbers was left by an earlier process that had the same pid.
struct InFlight {
  std::mutex mu;
  unsigned long long next = 0;
  std::set<unsigned long long> running;
};
InFlight& in_flight() {
  // Never destroyed: files may be written while static destructors run at exit.
  static InFlight* f = new InFlight();
  return *f;
}

unsigned long long begin_replace() {
  auto& f = in_flight();
  std::lock_guard lock(f.mu);
  const unsigned long long n = f.next++;
  f.running.insert(n);
  return n;
}
void end_replace(unsigned long long n) {
  auto& f = in_flight();
  std::lock_guard lock(f.mu);
  f.running.erase(n);
}

bool writer_gone(long long pid, unsigned long long n) {
  if (pid == ::getpid()) {
    auto& f = in_flight();
    std::lock_guard lock(f.mu);
    return f.running.count(n) == 0;
  }
  // A live process, or one whose pid now belongs to someone else, keeps its sibling: the cost of
  // a wrong guess is a writer's file pulled away under its rename.
  return pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
         ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<unsigned long long> parse_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long long>(c - '0');
  }
  return v;
}

// Removes the siblings of `name` that a writer killed between its link and its rename left
// behind: only regular files of our own user whose name is exactly the one that writer used.
void remove_stale_siblings(const fs::path& dir, const std::string& name) {
  FileHandle dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  const int list_fd = ::dup(dir_fd.fd());
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view e = entry->d_name;
    if (e.size() < 2 || e[0] != '.') continue;
    const auto at = e.rfind(".tmp-");
    if (at == std::string_view::npos) continue;
    const std::string_view numbers = e.substr(at + 5);
    const auto dash = numbers.find('-');
    if (dash == std::string_view::npos) continue;
    const auto pid = parse_digits(numbers.substr(0, dash));
    const auto n = parse_digits(numbers.substr(dash + 1));
    if (!pid || !n) continue;
    if (sibling_name(name, static_cast<long long>(*pid), *n) != e) continue;
    struct stat st {};
    if (::fstatat(dir_fd.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (writer_gone(static_cast<long long>(*pid), *n)) stale.emplace_back(e);
  }
  ::closedir(listing);
  for (const auto& e : stale) ::unlinkat(dir_fd.fd(), e.c_str(), 0);
}

// Gives the unnamed file `fd` the name `to`; fails with EEXIST when the name is taken.
bool link_unnamed(int fd, const fs::path& to) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  const int err = errno;
  if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    // No /proc: naming the descriptor itself needs a privilege on older kernels, but may work.
    return ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0;
  }
  errno = err;
  return false;
}

Status write_named_sibling(const fs::path& path, const fs::path& tmp, std::string_view bytes,
                           mode_t mode) {
  FileHandle file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return make_error(errno_text(errno));
  Status status = write_all(file.fd(), bytes);
  if (status && ::fsync(file.fd()) != 0) status = make_error(errno_text(errno));
  if (status && ::close(file.release()) != 0) status = make_error(errno_text(errno));
  if (status && ::rename(tmp.c_str(), path.c_str()) != 0) status = make_error(errno_text(errno));
  if (!status) {
    file.reset();
    ::unlink(tmp.c_str());
  }
  return status;
}

}  // namespace

Status write_replacing(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  // First, so that even a write that fails on a full disk gives back what dead writers held.
  remove_stale_siblings(dir, name);

  const unsigned long long n = begin_replace();
  struct Done {
    unsigned long long n;
    ~Done() { end_replace(n); }
  } done{n};
  const fs::path tmp = dir / sibling_name(name, ::getpid(), n);

  // The content is written into a file without a name, so a kill while it is written leaves
  // nothing behind; the file gets a name only once it is whole and synced.
  FileHandle file(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!file.valid()) {
    // File systems without unnamed files: a named sibling, removed on every failure.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return write_named_sibling(path, tmp, bytes, mode);
    }
    return make_error(errno_text(errno));
  }
  if (Status status = write_all(file.fd(), bytes); !status) return status;
  if (::fsync(file.fd()) != 0) return make_error(errno_text(errno));
  // A new file appears whole under its own name at once. An existing one can only be replaced
  // by a rename, which needs a named sibling for the moment between the link and the rename.
  if (link_unnamed(file.fd(), path)) return {};
  if (errno != EEXIST) return make_error(errno_text(errno));
  if (!link_unnamed(file.fd(), tmp)) return make_error(errno_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return make_error(errno_text(err));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t cap) {
  // Only a regular file is opened: a FIFO or a device where a file should be would block the
  // reader (at start-up, before the watchdog runs) or never end. Looked at before the open, so a
  // device is never opened at all, and again after it, in case the name was swapped meanwhile;
  // O_NONBLOCK keeps even that open from waiting for a FIFO's writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return make_error(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return make_error(errno_text(errno));
  if (::fstat(file.fd(), &st) != 0) return make_error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > cap) return make_error("file too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return make_error("cannot inspect " + dir.string() + ": " + errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return make_error(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return make_error(dir.string() + " is open to other users");
  return {};
}

Status make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == ENOENT) {
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);
      if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return make_error("cannot create " + dir.string() + ": " + errno_text(errno));
      }
    } else if (errno != EEXIST) {
      return make_error("cannot create " + dir.string() + ": " + errno_text(errno));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return make_error("cannot inspect " + dir.string() + ": " + errno_text(errno));
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), 0700) != 0) {
    return make_error("cannot make " + dir.string() + " private: " + errno_text(errno));
  }
  return check_private_dir(dir);
}

}  // namespace norvu_lib
