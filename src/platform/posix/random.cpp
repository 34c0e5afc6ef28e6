/*
 * Fills a buffer from the kernel's random source with getrandom, calling it again after a short
 * return or an EINTR until every byte is written.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

Status SystemRandom::fill(uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(data + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace norvu_lib::platform::posix
