#pragma once
// Fakes for the supervisor's unit tests: a clock whose sleeps advance it at once, and a supervisor
// over fake operating-system services whose engine start can be scripted too.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "engine/supervisor.h"
#include "support/fake_os.h"

namespace norvu_test {

// The supervisor's own services: made before it (a base class) and gone after it.
struct SupervisorFakes {
  FakeNet net;
  FakeProcesses proc;
  FakeSpawner spawn;
  FakePaths paths;
  FakeEnvironment env;
  FakeSystemInfo info;
  FakeRandom random;

  // These services, with the given clock.
  platform::OsServices services(FakeClock& clock) {
    return {&net, &proc, &spawn, &paths, &env, &info, &random, &clock};
  }

  // The probe's answer by path: 200 when the function says yes, 503 otherwise.
  void set_probe(std::function<bool(std::string_view path)> ok) {
    net.set_answer([ok = std::move(ok)](uint16_t, const std::string& path) {
      return std::optional<std::string>(ok(path) ? "HTTP/1.1 200 OK\r\n\r\n"
                                                 : "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    });
  }
};

// A supervisor over fakes, with the program's own timings unless a test gives its own. The monitor
// thread is launched only when real_monitor_loop is set (otherwise tests run its passes). With
// scripted_starts (the default) start_engine only records its calls; the start thread, the monitor
// and the stop run as they do in the program.
class ScriptedSupervisor : public SupervisorFakes, public norvu_lib::sidecar::Supervisor {
 public:
  explicit ScriptedSupervisor(FakeClock& clock, uint16_t port = 18555,
                              norvu_lib::sidecar::Timings timings = {})
      : Supervisor(services(clock), config(port, timings)) {}

  static norvu_lib::sidecar::SupervisorConfig config(uint16_t port,
                                                     norvu_lib::sidecar::Timings timings) {
    norvu_lib::sidecar::SupervisorConfig c;
    c.port = port;
    c.timings = timings;
    c.needs_elevation = [] { return false; };
    return c;
  }

  norvu_lib::Result<uint16_t> start_engine(const std::string& workspace, bool autostart) override {
    if (!scripted_starts) return Supervisor::start_engine(workspace, autostart);
    std::unique_lock l(mu);
    starts.push_back(workspace);
    autostart_starts.push_back(autostart);
    cv.notify_all();
    cv.wait(l, [&] { return !hold_starts; });
    if (start_error) return norvu_lib::make_error(*start_error);
    return port();
  }

  void release_starts() {
    std::lock_guard l(mu);
    hold_starts = false;
    cv.notify_all();
  }
  bool wait_for_starts(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return starts.size() >= n; });
  }
  std::size_t start_count() {
    std::lock_guard l(mu);
    return starts.size();
  }

  bool scripted_starts = true;
  std::atomic<int> monitor_launches{0};
  bool real_monitor_loop = false;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> starts;
  std::vector<bool> autostart_starts;  // the launch kind each start was told
  bool hold_starts = false;
  std::optional<std::string> start_error;

 protected:
  void launch_monitor_thread(norvu_lib::App& app, uint16_t port) override {
    ++monitor_launches;
    if (real_monitor_loop) Supervisor::launch_monitor_thread(app, port);
  }
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    norvu_lib::log::set_capture(
        [this](norvu_lib::log::Level, std::string_view target, std::string_view message) {
          std::lock_guard l(mu_);
          lines_.push_back(std::string(target) + " " + std::string(message));
        });
  }
  ~LogCapture() { norvu_lib::log::set_capture(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::optional<std::string> find(const std::string& needle) const {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace norvu_test
