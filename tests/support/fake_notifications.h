#pragma once
// A notification service for tests, on a private session bus of its own: a dbus-daemon started for
// it, and the org.freedesktop.Notifications name served from a thread of the test process. It
// records every notice, and can be told to refuse them. A process that should send its notices here
// takes address() as DBUS_SESSION_BUS_ADDRESS before it first reaches the session bus.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_control.h"

namespace norvu_test {

class FakeNotifications {
 public:
  struct Notice {
    std::string app_name, summary, body;
  };

  FakeNotifications();  // throws std::runtime_error when the bus or the service does not start
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  const std::string& address() const { return address_; }
  std::vector<Notice> notices() const;
  // True once at least n notices were recorded within the timeout.
  bool wait_notices(std::size_t n, Clock::duration timeout) const;
  // While set, Notify answers with a D-Bus error.
  void set_failing(bool failing) { failing_ = failing; }

  struct Server;

 private:
  ScratchDir dir_{"norvu-notify"};
  Child daemon_;
  std::string address_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> failing_{false};
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
  std::thread thread_;
};

}  // namespace norvu_test
