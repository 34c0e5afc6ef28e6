/*
 * Writes a dbus-daemon config into a scratch folder and starts the daemon, then waits for its
 * socket. It then starts the fake notification service on that address and waits for its ready
 * file. Both children get only PATH in their environment, and their output goes to files in the
 * folder, whose stderr text is put into the exception if startup times out. Notices are read back
 * from the service's JSON-lines record.
 */
#include "support/notification_bus.h"

#include <fstream>
#include <stdexcept>

#include "support/desktop_tools.h"

namespace norvu_test {

namespace fs = std::filesystem;

NotificationBus::NotificationBus() {
  const fs::path socket = dir_.path() / "bus";
  const fs::path config = dir_.path() / "bus.conf";
  {
    // The stream lives only inside this block, so the config is flushed and closed before the
    // daemon reads it.
    std::ofstream out(config);
    // The policy lets any connection own any name and send to any destination.
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out.good()) throw std::runtime_error("cannot write " + config.string());
  }
  address_ = "unix:path=" + socket.string();
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  daemon_ =
      Child({which("dbus-daemon"), "--nofork", "--nopidfile", "--config-file=" + config.string()},
            env, dir_.path(), dir_.path() / "daemon.out", dir_.path() / "daemon.err");
  // The socket file appearing is taken as the sign that the daemon is listening.
  if (!poll_until([&] { return fs::exists(socket); }, 10s)) {
    throw std::runtime_error("the private bus did not come up: " +
                             read_file(dir_.path() / "daemon.err"));
  }
  const fs::path ready = dir_.path() / "service.ready";
  service_ = Child({NORVU_FAKE_NOTIFICATIONS, address_, (dir_.path() / "notices.jsonl").string(),
                    ready.string()},
                   env, dir_.path(), dir_.path() / "service.out", dir_.path() / "service.err");
  // The service creates the ready file only once it owns the name, so after this wait a Notify
  // call reaches it.
  if (!poll_until([&] { return fs::exists(ready); }, 10s)) {
    throw std::runtime_error("the notification service did not take its name: " +
                             read_file(dir_.path() / "service.err"));
  }
}

std::vector<Json> NotificationBus::notices() const {
  // The whole record file is read again on each call.
  return read_json_lines(dir_.path() / "notices.jsonl", "notice");
}

bool NotificationBus::wait_notices(std::size_t n, Clock::duration timeout) const {
  // For example, with n = 2 this returns true as soon as the record file holds two notices.
  return poll_until([&] { return notices().size() >= n; }, timeout);
}

}  // namespace norvu_test
