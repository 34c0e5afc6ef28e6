#include "platform/threads.h"

#include "common/fatal.h"

namespace norvu_lib::platform {

namespace {

class DetachedThreads final : public Threads {
 public:
  void start_detached(std::function<void()> body) override { spawn_detached(std::move(body)); }
};

}  // namespace

Threads& detached_threads() {
  // Never destroyed: a detached thread may start another while the process exits.
  static Threads* threads = new DetachedThreads();
  return *threads;
}

}  // namespace norvu_lib::platform
