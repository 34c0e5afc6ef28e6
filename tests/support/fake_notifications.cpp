/*
 * Starts a private dbus-daemon in a scratch directory and reads back the bus address it prints. A
 * worker thread then runs a GLib main loop that connects to that bus, exports the Notifications
 * object and claims the well-known name. The constructor blocks on the Server's mutex and
 * condition variable until run reports ready, and throws if run recorded an error. Notify calls
 * are handled on the worker and appended to notices_ under mu_, which notices and wait_notices
 * read from the test thread. The destructor quits the loop and joins the worker, which frees the
 * connection and context.
 */
#include "support/fake_notifications.h"

#include <gio/gio.h>

#include <condition_variable>
#include <stdexcept>

namespace norvu_test {

namespace {

// on_call's g_variant_get format for Notify must match the eight input arguments declared here, in
// order.
const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

}  // namespace

// mu, cv, ready and error carry the start-up handshake with the constructor; context, loop and bus
// are created and freed by run on the worker thread.
struct FakeNotifications::Server {
  FakeNotifications* owner = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::string error;
  // Only the worker thread reads or changes it, so it needs no lock.
  uint32_t next_id = 1;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Server*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The &s forms borrow strings from params without copying, and the null pointers skip the
      // actions, hints and timeout.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    nullptr, nullptr, nullptr);
      // A refused Notify records nothing and consumes no id.
      if (self->owner->failing_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the test refuses notices");
        return;
      }
      {
        std::lock_guard l(self->owner->mu_);
        // The borrowed strings are copied into std::string here, while params is still alive.
        self->owner->notices_.push_back({app, summary, body});
      }
      // The first accepted notice gets id 1, the next 2, and so on.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id++));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake", "norvu tests", "1", "1.2"));
    } else {
      // Any other method, such as CloseNotification, gets an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Runs on the worker thread. Pushing the context as thread default binds the connection and its
  // callbacks to this loop. Each later step runs only while err is unset, so the first failure
  // skips the rest.
  void run(const std::string& address) {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    GError* err = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    // Parsed only after a connection exists; otherwise info stays null and registration is
    // skipped.
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(kIntrospection, &err) : nullptr;
    if (info) {
      // The vtable is static so it outlives the registration, and this is the user data that
      // on_call receives as the Server.
      static const GDBusInterfaceVTable vtable = {&Server::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, &err);
      g_dbus_node_info_unref(info);
    }
    GVariant* reply = nullptr;
    if (!err) {
      // 4: do not queue; fail when the name is taken.
      reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    }
    {
      // error is set before ready under the same lock, so the woken constructor sees both
      // together.
      std::lock_guard l(mu);
      if (err) error = err->message;
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        // RequestName answers 1 only when this connection became the primary owner; any other code
        // counts as failure.
        if (code != 1) error = "the notification name is taken on the private bus";
        g_variant_unref(reply);
      }
      ready = true;
      cv.notify_all();
    }
    if (err) g_error_free(err);
    // On failure the loop never runs and run goes straight to cleanup, which the constructor's
    // join waits for.
    if (error.empty()) g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

FakeNotifications::FakeNotifications() {
  const auto out = dir_.path() / "address";
  // The daemon prints its address on its standard output; the address is read back from out, and
  // stderr goes to daemon.err for the error message.
  daemon_ = Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                  build_env({{"PATH", "/usr/bin:/bin"}}, {}), dir_.path(), out,
                  dir_.path() / "daemon.err");
  if (!poll_until(
          [&] {
            std::string text = read_file(out);
            // A partly written address is never taken: the text counts only once a full line is
            // there.
            if (text.find('\n') == std::string::npos) return false;
            address_ = text.substr(0, text.find('\n'));
            return true;
          },
          10s)) {
    throw std::runtime_error("the private bus did not start: " +
                             read_file(dir_.path() / "daemon.err"));
  }
  server_ = std::make_unique<Server>();
  server_->owner = this;
  thread_ = std::thread([this] { server_->run(address_); });
  std::unique_lock l(server_->mu);
  server_->cv.wait(l, [&] { return server_->ready; });
  if (!server_->error.empty()) {
    const std::string error = server_->error;
    l.unlock();
    // The join is needed before throwing: destroying a joinable std::thread during unwinding calls
    // std::terminate.
    thread_.join();
    throw std::runtime_error("the notification service did not start: " + error);
  }
}

FakeNotifications::~FakeNotifications() {
  if (server_ && server_->loop) {
    // run then closes the bus and frees the context before the join returns.
    g_main_loop_quit(server_->loop);
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<FakeNotifications::Notice> FakeNotifications::notices() const {
  std::lock_guard l(mu_);
  // A copy is returned so the caller can iterate while the worker keeps appending.
  return notices_;
}

bool FakeNotifications::wait_notices(std::size_t n, Clock::duration timeout) const {
  return poll_until([&] { return notices().size() >= n; }, timeout);
}

}  // namespace norvu_test
