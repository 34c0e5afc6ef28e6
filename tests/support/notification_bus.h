#pragma once
// A private session bus with a stand-in desktop notification service on it, for tests that need to
// see the notices a program shows: a dbus-daemon of its own (no service activation, so nothing else
// answers on it) and tests/support/notifications/fake_notification_service.cpp owning
// org.freedesktop.Notifications, which records every Notify call. Give the program the bus through
// DBUS_SESSION_BUS_ADDRESS = address(). Both processes end with this object.

#include <cstddef>
#include <string>
#include <vector>

#include "support/engine_control.h"

namespace norvu_test {

class NotificationBus {
 public:
  // Throws std::runtime_error when the bus or the service does not come up.
  NotificationBus();
  NotificationBus(const NotificationBus&) = delete;
  NotificationBus& operator=(const NotificationBus&) = delete;

  // "unix:path=..."
  const std::string& address() const { return address_; }
  // Every Notify call so far, in order: app_name, summary, body, app_icon, replaces_id,
  // expire_timeout, sender.
  std::vector<Json> notices() const;
  // True once at least n notices were recorded within the timeout.
  bool wait_notices(std::size_t n, Clock::duration timeout) const;

 private:
  ScratchDir dir_{"norvu-bus"};
  std::string address_;
  Child daemon_;
  Child service_;
};

}  // namespace norvu_test
