#include "support/private_tmpfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace norvu_test {

namespace fs = std::filesystem;

PrivateTmpfs::PrivateTmpfs(std::size_t bytes) : mount_(dir_.path() / "fs") {
  fs::create_directories(mount_);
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

}  // namespace norvu_test
