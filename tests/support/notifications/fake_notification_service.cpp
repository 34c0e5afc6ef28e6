// A stand-in desktop notification service for tests: owns org.freedesktop.Notifications on the bus
// it is given, answers the calls a notification client makes, and appends every Notify call as
// one JSON line (one write) to the record file. Once it owns the name it creates the ready file.
//
//   norvu_fake_notifications <bus address> <record file> <ready file>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// This introspection declares the interface. on_call handles its methods; the two signals are
// declared but never emitted.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// The globals are set by main before the main loop runs and are read by the callbacks.
std::string g_record;
std::string g_ready;
// Each Notify gets the next id, counting up from 1; replaces_id is recorded but never used to
// reuse an id.
guint32 g_next_id = 1;

void append_line(const std::string& line) {
  // The file is opened with O_APPEND for each record, so every line is added at the current end in
  // one write.
  const int fd = ::open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    // Only the "body" capability is advertised.
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "norvu-test", "norvu", "1.0", "1.2"));
  } else if (name == "CloseNotification") {
    // CloseNotification is accepted with an empty reply and does nothing else.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The format follows Notify's arguments: app_name, replaces_id, app_icon, summary, body,
    // actions, hints, expire_timeout. The &s strings are borrowed from params; the actions
    // iterator and the hints value are new references, freed below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    nlohmann::json rec = {
        {"sender", sender},   {"app_name", app}, {"replaces_id", replaces},  {"app_icon", icon},
        {"summary", summary}, {"body", body},    {"expire_timeout", timeout}};
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    append_line(rec.dump());
    // The reply carries the current id, and the counter moves on by one.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
  } else {
    // Any other method name gets the standard UnknownMethod error.
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  // The ready file is created empty; only its existence matters.
  const int fd = ::open(g_ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer loop) {
  // With DO_NOT_QUEUE, failing to get the name or losing it quits the loop, and main then returns
  // 1.
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with status 2.
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <bus address> <record file> <ready file>\n", argv[0]);
    return 2;
  }
  g_record = argv[2];
  g_ready = argv[3];
  GError* error = nullptr;
  // The connection authenticates as a client and registers as a message-bus connection, which
  // gives it a unique name so it can own a well-known name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "cannot reach the bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) {
    std::fprintf(stderr, "bad interface: %s\n", error->message);
    return 1;
  }
  // The vtable is static because GDBus keeps the pointer for as long as the object stays
  // registered.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "cannot export: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The service runs until the name is lost.
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                               G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_name_acquired, on_name_lost,
                               loop, nullptr);
  g_main_loop_run(loop);
  // This is reached only after on_name_lost quits the loop, so the exit status is 1.
  return 1;
}
