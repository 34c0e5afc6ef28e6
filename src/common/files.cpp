#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/file_handle.h"

namespace norvu_lib {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_replacing(const fs::path& path, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  // Hidden and unique: two writers never share a sibling, and folders that are read by name
  // patterns (autostart, applications) never list a half-written entry.
  // The name is cut so the sibling fits where the file itself fits (255 bytes a name).
  const std::string suffix =
      ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const std::string name = path.filename().string();
  const fs::path tmp =
      path.parent_path() /
      ("." + name.substr(0, 254 - std::min<std::size_t>(254, suffix.size())) + suffix);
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
