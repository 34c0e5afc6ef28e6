#pragma once
// A session bus of the test's own and small services on it that stand in for the desktop's (a
// tray's StatusNotifierWatcher, a notification server), each on a connection and thread of its
// own, recording what they are asked.

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvu_test {

// A dbus-daemon of this test, made the process's session bus; built before anything connects to
// the session bus, so no service of another test is seen and none of ours is seen by another.
class PrivateSessionBus {
 public:
  PrivateSessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    // Starting it forgets the display, which the web views' processes still need.
    const char* display = g_getenv("DISPLAY");
    const std::string kept = display ? display : "";
    g_test_dbus_up(bus_);
    if (display) g_setenv("DISPLAY", kept.c_str(), TRUE);
  }
  ~PrivateSessionBus() {
    // Stopped, not taken down: the shell's connection may outlive the test body.
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

 private:
  GTestDBus* bus_;
};

struct BusCall {
  std::string sender;
  std::string method;
  GVariant* params = nullptr;  // owned by the service's record
};

// A service owning a well-known name with one object; each call is recorded and answered by the
// handler's value (a tuple, or null for none).
class BusService {
 public:
  using Handler = std::function<GVariant*(const std::string& method, GVariant* params)>;

  BusService(const std::string& address, std::string name, std::string path, std::string xml,
             Handler handler)
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(xml)),
        handler_(std::move(handler)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this, address] { serve(address); });
  }
  ~BusService() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (auto& c : calls_) g_variant_unref(c.params);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool owns_name() const { return owned_; }
  std::vector<BusCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<BusCall> out = calls_;
    for (auto& c : out) g_variant_ref(c.params);
    return out;
  }
  // A call made from this service's connection, as a host would make it; the reply or null.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* params, const GVariantType* reply) {
    if (connection_ == nullptr) return nullptr;
    return g_dbus_connection_call_sync(connection_, dest.c_str(), path.c_str(), iface.c_str(),
                                       method.c_str(), params, reply, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }

 private:
  void serve(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint object = 0, name = 0;
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable{
          +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
              const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
              gpointer data) {
            auto* self = static_cast<BusService*>(data);
            {
              std::lock_guard<std::mutex> lock(self->mu_);
              self->calls_.push_back({sender ? sender : "", method, g_variant_ref(params)});
            }
            g_dbus_method_invocation_return_value(invocation, self->handler_(method, params));
          },
          nullptr,
          nullptr,
          {}};
      object = g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      name = g_bus_own_name_on_connection(
          bus, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<BusService*>(data)->owned_ = true;
          },
          nullptr, this, nullptr);
      connection_ = bus;
    }
    g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(bus, object);
      connection_ = nullptr;
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::string name_, path_, xml_;
  Handler handler_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<GDBusConnection*> connection_{nullptr};
  std::atomic<bool> owned_{false};
  mutable std::mutex mu_;
  std::vector<BusCall> calls_;
  std::thread thread_;
};

// The desktop's StatusNotifierWatcher: takes every item's registration.
inline std::unique_ptr<BusService> tray_watcher(const PrivateSessionBus& bus) {
  return std::make_unique<BusService>(
      bus.address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)XML",
      [](const std::string&, GVariant*) -> GVariant* { return nullptr; });
}

// The desktop's notification server: every notice gets an id and is kept in calls().
inline std::unique_ptr<BusService> notification_server(const PrivateSessionBus& bus) {
  return std::make_unique<BusService>(
      bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      R"XML(<node><interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
          <arg type="u" direction="out"/>
        </method>
        <method name="GetCapabilities"><arg type="as" direction="out"/></method>
        <method name="GetServerInformation">
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
        </method>
        <method name="CloseNotification"><arg type="u" direction="in"/></method>
      </interface></node>)XML",
      [](const std::string& method, GVariant*) -> GVariant* {
        static std::atomic<guint32> next{1};
        if (method == "Notify") return g_variant_new("(u)", next++);
        if (method == "GetCapabilities") {
          const gchar* caps[] = {"body", nullptr};
          return g_variant_new("(^as)", caps);
        }
        if (method == "GetServerInformation")
          return g_variant_new("(ssss)", "test", "norvu", "1", "1.2");
        return nullptr;
      });
}

}  // namespace norvu_test
