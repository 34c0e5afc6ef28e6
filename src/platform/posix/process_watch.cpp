/*
 * Watches another process for its end through a Linux pidfd. ProcFs::watch opens the descriptor,
 * PidfdWatch owns it and closes it, and wait_gone polls it, because a pidfd turns readable once
 * the process has ended.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

namespace {

class PidfdWatch final : public ProcessWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  ~PidfdWatch() override { ::close(fd_); }

  bool wait_gone(std::optional<std::chrono::milliseconds> limit) override {
    const auto end = limit ? std::chrono::steady_clock::now() + *limit
                           : std::chrono::steady_clock::time_point::max();
    for (;;) {
      int ms = -1;
      if (limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Clamped so that an end already passed polls with 0 rather than a negative, endless wait,
        // and a limit beyond INT_MAX ms waits in several rounds.
        ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) return r > 0;
      // A wait cut down to INT_MAX is not the real end, so poll again with what is left.
      if (ms != INT_MAX) return false;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ProcessWatch> ProcFs::watch(uint32_t pid) {
  // Zero and ids above INT_MAX are not valid positive pid_t values.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return nullptr;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return nullptr;
  return std::make_unique<PidfdWatch>(fd);
}

}  // namespace norvu_lib::platform::posix
