// The tray on a session bus without a tray host: the menu is still exported (dbusmenu) and a click
// there reaches on_menu with the item's id on the main thread; the item carries the icon's pixels;
// the missing host is logged once.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "gtk_test_util.h"

namespace norvu_test {
namespace {

using norvu_lib::Status;

constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

// Calls a method of our own process's bus connection from a worker, while the main loop serves it.
GVariant* call_self(const char* method, GVariant* args, const GVariantType* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, g_dbus_connection_get_unique_name(bus), kMenuPath, "com.canonical.dbusmenu", method,
      args, reply_type, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// Item ids and labels of the exported menu's top level, in order ("-" for a separator).
std::vector<std::pair<int, std::string>> exported_items() {
  std::vector<std::pair<int, std::string>> out;
  const gchar* props[] = {nullptr};
  GVariant* reply = call_self("GetLayout", g_variant_new("(ii^as)", 0, -1, props),
                              G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* item_props = nullptr;
    g_variant_get_child(item, 0, "i", &id);
    item_props = g_variant_get_child_value(item, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    std::string text;
    if (g_variant_lookup(item_props, "label", "&s", &label)) text = label;
    if (g_variant_lookup(item_props, "type", "&s", &type) && std::string(type) == "separator")
      text = "-";
    out.emplace_back(id, text);
    g_variant_unref(item_props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// The item's icon property, read from a worker while the main loop serves it.
GVariant* icon_pixmap() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, g_dbus_connection_get_unique_name(bus), "/StatusNotifierItem",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

TEST(GtkTray, MenuIsExportedWithoutAHostAndAClickReachesOnMenu) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options;
  options.identifier = fake.context.identifier;
  gtk::GtkShell shell(options);

  std::mutex mu;
  std::vector<std::string> warnings;
  norvu_lib::log::set_capture(
      [&](norvu_lib::log::Level level, std::string_view, std::string_view m) {
        std::lock_guard<std::mutex> lock(mu);
        if (level == norvu_lib::log::Level::Warn) warnings.emplace_back(m);
      });
  std::vector<std::string> chosen;
  bool chosen_on_main = true;

  norvu_lib::platform::TraySpec spec;
  spec.icon = fake.context.default_icon;
  spec.tooltip = "norvu";
  spec.items = {{"show", "Open"}, {"gallery", "Gallery"}, {"", ""}, {"quit", "Quit"}};
  spec.on_menu = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    chosen.push_back(id);
    chosen_on_main = chosen_on_main && shell.is_main_thread();
  };
  std::vector<std::pair<int, std::string>> items;
  bool clicked = false;
  GVariant* reply = nullptr;
  const bool done = run_shell(
      shell, [&] { return shell.create(spec); },
      [&] {
        if (!clicked) {
          items = exported_items();
          if (items.size() != 4) return false;
          for (const auto& [id, label] : items) {
            if (label != "Gallery") continue;
            GVariant* r = call_self(
                "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                nullptr);
            if (r) g_variant_unref(r);
            clicked = true;
          }
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          if (chosen.empty()) return false;
        }
        // Read while the loop serves the item.
        reply = icon_pixmap();
        return true;
      });
  norvu_lib::log::set_capture(nullptr);
  ASSERT_TRUE(done) << "items seen: " << items.size();
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open", "Gallery", "-", "Quit"}));
  EXPECT_EQ(chosen, std::vector<std::string>{"gallery"});
  EXPECT_TRUE(chosen_on_main);

  int host_warnings = 0;
  for (const auto& w : warnings) host_warnings += w.find("no tray host") != std::string::npos;
  EXPECT_EQ(host_warnings, 1);

  // The icon goes to the host as pixels: ARGB in network order, the configuration's size.
  ASSERT_NE(reply, nullptr);
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  ASSERT_EQ(g_variant_n_children(boxed), 1u);
  gint32 width = 0, height = 0;
  GVariant* pixels = nullptr;
  g_variant_get_child(boxed, 0, "(ii@ay)", &width, &height, &pixels);
  const auto& icon = fake.context.default_icon;
  EXPECT_EQ(width, static_cast<gint32>(icon.width));
  EXPECT_EQ(height, static_cast<gint32>(icon.height));
  gsize n = 0;
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(pixels, &n, 1));
  ASSERT_EQ(n, icon.rgba.size());
  // The first pixel that is not fully transparent shows the channel order.
  std::size_t at = 0;
  while (at + 4 < n && icon.rgba[at + 3] == 0) at += 4;
  EXPECT_EQ(argb[at], icon.rgba[at + 3]);
  EXPECT_EQ(argb[at + 1], icon.rgba[at]);
  EXPECT_EQ(argb[at + 2], icon.rgba[at + 1]);
  EXPECT_EQ(argb[at + 3], icon.rgba[at + 2]);
  g_variant_unref(pixels);
  g_variant_unref(boxed);
  g_variant_unref(reply);
}

}  // namespace
}  // namespace norvu_test
