#include "support/private_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace norvu_test {

namespace fs = std::filesystem;

PrivateTmpfs::PrivateTmpfs(std::uint64_t bytes, fs::path mount_point)
    : mount_(mount_point.empty() ? dir_.path() / "fs" : std::move(mount_point)) {
  fs::create_directories(mount_);
  // The namespace is the calling thread's own (it unshares its file-system context with it), and
  // the threads and children it starts afterwards inherit it.
  if (::unshare(CLONE_NEWNS) != 0) {
    unavailable_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
    return;
  }
  // Private from here down, so the mount below never travels back to the machine's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    unavailable_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

PrivateTmpfs::~PrivateTmpfs() {
  if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
}

void PrivateTmpfs::fill() {
  const fs::path filler = mount_ / ".filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string chunk(65536, 'f');
  for (std::size_t size : {std::size_t(65536), std::size_t(4096), std::size_t(1)}) {
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
  ::close(fd);
}

void PrivateTmpfs::unfill() {
  std::error_code ec;
  fs::remove(mount_ / ".filler", ec);
}

std::string on_small_disk(const fs::path& mount_point, std::uint64_t bytes,
                          const std::function<void()>& body) {
  std::string failed;
  std::thread t([&] {
    PrivateTmpfs disk(bytes, mount_point);
    failed = disk.unavailable();
    if (failed.empty()) body();
  });
  t.join();
  return failed;
}

std::uint64_t free_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool fill_disk(const fs::path& file, std::uint64_t leave) {
  const std::uint64_t free = free_bytes(file.parent_path());
  if (free <= leave) return true;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Allocated, not a hole: a tmpfs counts only the pages a file really holds.
  const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(free - leave)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace norvu_test
