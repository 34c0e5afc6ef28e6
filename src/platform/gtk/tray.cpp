// The tray icon as a StatusNotifierItem of our own on the session bus: its properties, the host's
// clicks (Activate is the left click) and the menu through dbusmenu's server. The host finds the
// item through the session's StatusNotifierWatcher, which may come and go; the item registers
// whenever one appears.

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The Menu property returns this path and build_menu's dbusmenu server exports the menu here, so
// the two must stay equal for the host to find the menu.
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
// Used both as the bus name that create watches and as the interface named in the
// RegisterStatusNotifierItem call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The introspection data for the exported object; create registers its first interface. Every
// property declared here needs a case in on_item_property, or a read ends in an unknown-property
// error. Scroll is declared and gets an empty reply, but nothing acts on it.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The icon as the item's pixmaps: one size, ARGB32 in network byte order.
GVariant* icon_pixmaps(const Icon& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
  // Pixels are copied only when the buffer holds exactly four bytes per pixel: a 16x16 icon needs
  // 1024 bytes. A zero-sized or mismatched icon yields an empty array.
  if (pixels > 0 && icon.rgba.size() == pixels * 4) {
    std::string argb(pixels * 4, '\0');
    // Reorders each pixel from R,G,B,A to A,R,G,B: source bytes 10,20,30,255 become 255,10,20,30.
    for (std::size_t i = 0; i < pixels; ++i) {
      argb[i * 4] = static_cast<char>(icon.rgba[i * 4 + 3]);
      argb[i * 4 + 1] = static_cast<char>(icon.rgba[i * 4]);
      argb[i * 4 + 2] = static_cast<char>(icon.rgba[i * 4 + 1]);
      argb[i * 4 + 3] = static_cast<char>(icon.rgba[i * 4 + 2]);
    }
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(char));
    // The floating byte array is consumed by the builder through the '@ay' format, so it needs no
    // unref of its own.
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width),
                          static_cast<gint32>(icon.height), bytes);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

// All state of the one tray icon. create allocates it and stores it in impl->tray, every D-Bus and
// menu callback receives it as user data, and destroy_tray releases each resource it records.
struct GtkShell::Impl::StatusItem {
  // Back pointer that on_item_property uses to read the shell's identifier for the Id property.
  GtkShell::Impl* impl = nullptr;
  TraySpec spec;
  std::string bus_name;  // the well-known name the watcher is given
  GDBusConnection* bus = nullptr;
  // Zero in this and the next two ids means the step never ran, which lets destroy_tray clean up
  // an item whose setup stopped partway.
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GtkWidget* popup = nullptr;  // the same menu for a host that asks us to show it (ContextMenu)
  bool visible = true;         // "Passive" asks the host to hide the item
  bool host_answered = false;  // the watch has said once whether a host runs
};

namespace {

using StatusItem = GtkShell::Impl::StatusItem;

// A host activation carries no press, so each one is reported to the application as a single
// Released click of the given button.
void icon_event(StatusItem* item, MouseButton button) {
  if (!item->spec.on_icon) return;
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.button = button;
  e.state = ButtonState::Released;
  item->spec.on_icon(e);
}

// With no menu handler set, the choice is dropped.
void choose(StatusItem* item, const std::string& id) {
  if (item->spec.on_menu) item->spec.on_menu(id);
}

// Maps the host's calls to clicks: Activate to left, SecondaryActivate to middle, ContextMenu to
// right plus the GTK popup. Any other declared method, such as Scroll, just gets the empty reply.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* item = static_cast<StatusItem*>(data);
  const std::string name = method;
  // Answered first: the host must not wait for what the click brings about (a dialog, a window).
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    icon_event(item, MouseButton::Left);
  } else if (name == "SecondaryActivate") {
    icon_event(item, MouseButton::Middle);
  } else if (name == "ContextMenu") {
    icon_event(item, MouseButton::Right);
    // Shown at the pointer's current position; the x and y sent by the host are not used.
    gtk_menu_popup_at_pointer(GTK_MENU(item->popup), nullptr);
  }
}

// Builds every property on demand from the current spec and flags, so after a change only the
// matching New* signal is needed for the host to read the new value.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError** error, gpointer data) {
  auto* item = static_cast<StatusItem*>(data);
  const std::string name = property;
  // The tooltip text backs both the Title property and the title field of ToolTip.
  const std::string& title = item->spec.tooltip;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(item->impl->options.identifier.c_str());
  if (name == "Title") return g_variant_new_string(title.c_str());
  // Follows the visible flag that set_visible changes.
  if (name == "Status") return g_variant_new_string(item->visible ? "Active" : "Passive");
  // Zero: the item names no window.
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return icon_pixmaps(item->spec.icon);
  // No overlay or attention images and no icon names, so the host has only IconPixmap to draw.
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "IconThemePath") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    // ToolTip is (icon name, pixmaps, title, description); only the title is filled, with the
    // tooltip text.
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), title.c_str(),
                         "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // Any name not handled above fails the read with a D-Bus unknown-property error.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Asks the watcher's current owner, addressed by the unique name the watch reported, to list this
// item under bus_name. The call is asynchronous; its callback only logs a refusal, and nothing is
// retried.
void register_with_watcher(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto* item = static_cast<StatusItem*>(data);
  g_dbus_connection_call(
      bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", item->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // The reply carries nothing the item needs, so it is only released.
        if (reply) g_variant_unref(reply);
        if (error) {
          log::warn(log::kLib, "the tray host refused the tray icon: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

// The watch's first answer says whether a host runs; asking the bus outright would hold the main
// loop for a round trip while the first page loads.
void tell_if_no_host(StatusItem* item, bool present) {
  // Only the watch's first answer counts; later appearances and vanishings, such as a panel
  // restarting, log nothing.
  if (item->host_answered) return;
  item->host_answered = true;
  if (!present) {
    log::warn(log::kLib,
              "no tray host is available (no StatusNotifierWatcher on the session bus); the tray "
              "menu is exported but no icon is shown");
  }
}

void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                         gpointer data) {
  // Every appearance registers the item again, not only the first, so a watcher that starts anew
  // also lists it.
  tell_if_no_host(static_cast<StatusItem*>(data), true);
  register_with_watcher(bus, name, owner, data);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  tell_if_no_host(static_cast<StatusItem*>(data), false);
}

// Builds two menus from spec.items in one pass: the dbusmenu tree the host reads and a GTK menu
// for ContextMenu. An entry with an empty id becomes a separator in both; every other entry gets a
// label and a copy of its id on both items, and activating either calls choose with that id.
void build_menu(StatusItem* item) {
  item->menu_root = dbusmenu_menuitem_new();
  GtkWidget* popup = gtk_menu_new();
  for (const TrayItem& entry : item->spec.items) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    GtkWidget* gi = entry.id.empty() ? gtk_separator_menu_item_new()
                                     : gtk_menu_item_new_with_label(entry.text.c_str());
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      // Both menus call back on the main thread with the item's id.
      g_object_set_data_full(G_OBJECT(mi), "norvu-id", g_strdup(entry.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(gi), "norvu-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* m, guint, gpointer data) {
                         choose(
                             static_cast<StatusItem*>(data),
                             static_cast<const char*>(g_object_get_data(G_OBJECT(m), "norvu-id")));
                       }),
                       item);
      g_signal_connect(gi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                         choose(
                             static_cast<StatusItem*>(data),
                             static_cast<const char*>(g_object_get_data(G_OBJECT(m), "norvu-id")));
                       }),
                       item);
    }
    dbusmenu_menuitem_child_append(item->menu_root, mi);
    // The builder's own reference is dropped once the root holds the child; only menu_root is
    // unreffed in destroy_tray.
    g_object_unref(mi);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), gi);
  }
  gtk_widget_show_all(popup);
  // gtk_menu_new returns a floating reference; ref_sink makes it the item's own, matched by the
  // unref that follows gtk_widget_destroy in destroy_tray.
  item->popup = GTK_WIDGET(g_object_ref_sink(popup));
  // Exports the tree at kMenuPath; the server only gets its root after every child is appended.
  item->menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(item->menu_server, item->menu_root);
}

}  // namespace

// Undoes create roughly in reverse: stops the watch first so no watcher callback reaches the freed
// item, then gives up the name and the object, then frees the menus and the connection. Each step
// is guarded, so it also serves the failure path inside create.
void GtkShell::Impl::destroy_tray() {
  if (tray == nullptr) return;
  if (tray->watch_id) g_bus_unwatch_name(tray->watch_id);
  if (tray->name_id) g_bus_unown_name(tray->name_id);
  if (tray->object_id) g_dbus_connection_unregister_object(tray->bus, tray->object_id);
  if (tray->menu_server) g_object_unref(tray->menu_server);
  if (tray->menu_root) g_object_unref(tray->menu_root);
  // Destroy ends GTK's use of the popup; the following unref drops the reference taken by
  // ref_sink.
  if (tray->popup) gtk_widget_destroy(tray->popup);
  if (tray->popup) g_object_unref(tray->popup);
  if (tray->bus) g_object_unref(tray->bus);
  delete tray;
  tray = nullptr;
}

Status GtkShell::create(TraySpec spec) {
  // The work goes to impl_->call as a closure that owns the moved spec, and create returns that
  // closure's Status.
  return impl_->call([impl = impl_.get(), spec = std::move(spec)]() mutable -> Status {
    // One tray icon per shell; a second create fails until destroy_tray has run.
    if (impl->tray != nullptr) return make_error("the tray icon exists already");
    // The identifier becomes the Id property, so an empty one is refused before anything is built.
    if (impl->options.identifier.empty()) return make_error("the tray icon needs an identifier");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      Status st = make_error(fmt::format("no session bus for the tray icon: {}",
                                         error ? error->message : "unknown error"));
      if (error) g_error_free(error);
      return st;
    }
    // The item is stored in impl->tray before any step that can fail, so destroy_tray can undo a
    // partial setup on the error path below.
    auto* item = new StatusItem;
    impl->tray = item;
    item->impl = impl;
    item->spec = std::move(spec);
    item->bus = bus;
    // Made unique per process from the pid: pid 4242 gives org.kde.StatusNotifierItem-4242-1.
    item->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    build_menu(item);

    // set_property is null, so no property can be written over the bus, matching the read-only
    // XML.
    static const GDBusInterfaceVTable vtable{on_item_call, on_item_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    item->object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0],
                                                        &vtable, item, nullptr, &error);
    g_dbus_node_info_unref(node);
    // Registration failed: the message is taken before the error is freed, then everything built
    // so far is torn down.
    if (item->object_id == 0) {
      Status st = make_error(fmt::format("cannot publish the tray icon: {}",
                                         error ? error->message : "unknown error"));
      if (error) g_error_free(error);
      impl->destroy_tray();
      return st;
    }
    // Ownership is requested without acquired or lost callbacks; registering with a watcher does
    // not wait for it.
    item->name_id =
        g_bus_own_name_on_connection(bus, item->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    // Registers once a watcher runs, and again each time one appears (a restarted panel).
    item->watch_id =
        g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       on_watcher_appeared, on_watcher_vanished, item, nullptr);
    return {};
  });
}

namespace {

// Tells the host that a property changed.
void tell_host(StatusItem* item, const char* signal, GVariant* args) {
  // A null destination broadcasts the signal; the host answers by reading the property again
  // through on_item_property.
  g_dbus_connection_emit_signal(item->bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal,
                                args, nullptr);
}

}  // namespace

// Sends both NewToolTip and NewTitle because the tooltip text backs both properties.
Status GtkShell::set_tooltip(const std::string& tooltip) {
  return impl_->call([impl = impl_.get(), tooltip]() -> Status {
    StatusItem* item = impl->tray;
    if (item == nullptr) return make_error("the tray icon does not exist");
    item->spec.tooltip = tooltip;
    tell_host(item, "NewToolTip", nullptr);
    tell_host(item, "NewTitle", nullptr);
    return {};
  });
}

// The icon is copied into the spec, and NewIcon makes the host rebuild IconPixmap from that copy.
Status GtkShell::set_icon(const Icon& icon) {
  return impl_->call([impl = impl_.get(), icon]() -> Status {
    StatusItem* item = impl->tray;
    if (item == nullptr) return make_error("the tray icon does not exist");
    item->spec.icon = icon;
    tell_host(item, "NewIcon", nullptr);
    return {};
  });
}

// NewStatus carries the new status string itself, the same value the Status property now returns.
Status GtkShell::set_visible(bool visible) {
  return impl_->call([impl = impl_.get(), visible]() -> Status {
    StatusItem* item = impl->tray;
    if (item == nullptr) return make_error("the tray icon does not exist");
    item->visible = visible;
    tell_host(item, "NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
    return {};
  });
}

}  // namespace norvu_lib::platform::gtk
