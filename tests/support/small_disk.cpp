#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace norvu_test {

namespace fs = std::filesystem;

std::string on_small_disk(const fs::path& mount_point, std::uint64_t bytes,
                          const std::function<void()>& body) {
  std::string failed;
  std::thread t([&] {
    auto fail = [&](const char* what) { failed = std::string(what) + ": " + std::strerror(errno); };
    // The namespace is the thread's own (it unshares its file-system context with it), and the
    // threads and children it starts inherit it.
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    // Private first: a mount under a shared mount would otherwise reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fail("making the mounts private");
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
      return fail("mounting the tmpfs");
    }
    body();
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
