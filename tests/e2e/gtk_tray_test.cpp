// The tray on a session bus without a tray host: the menu is still exported (dbusmenu) and a click
// there reaches on_menu with the item's id on the main thread; the icon is written as a PNG into a
// private folder; the missing host is logged once.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "gtk_test_util.h"

namespace norvu_test {
namespace {

using norvu_lib::Status;
namespace fs = std::filesystem;

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/com_norvu_desktop/Menu";

// Calls a method of our own process's bus connection from a worker, while the main loop serves it.
GVariant* call_self(const char* method, GVariant* args, const GVariantType* reply_type) {
  // A null bus leaves the caller with a null reply, the same as a failed call, so callers treat
  // null as "not ready yet". The reference taken here is dropped before returning.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  // The call is addressed to this process's own unique name, so it reaches the menu this process
  // exports. It blocks only the calling thread for up to 3000 ms; if the main loop is not serving
  // the bus, it times out and returns null.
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
  // GetLayout takes parent id 0 (the root), depth -1 (every level) and an empty property list. The
  // reply is a revision number followed by the root item (id, properties, children).
  GVariant* reply = call_self("GetLayout", g_variant_new("(ii^as)", 0, -1, props),
                              G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return out;
  // Child 1 of the reply is the root item, and its child 2 is the array of children. Each child is
  // a variant boxing another (ia{sv}av) item.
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
    // "&s" borrows the string from item_props, so it is copied into text before item_props is
    // released below.
    if (g_variant_lookup(item_props, "label", "&s", &label)) text = label;
    // A separator is recorded as "-" whatever its label is, so the empty spec item can be told
    // apart from a labelled one.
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

TEST(GtkTray, MenuIsExportedWithoutAHostAndAClickReachesOnMenu) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options;
  options.identifier = fake.context.identifier;
  gtk::GtkShell shell(options);

  std::mutex mu;
  std::vector<std::string> warnings;
  // Only Warn messages are kept. Both this callback and the checks at the end go through mu.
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
  // The empty id and label pair is expected back as a separator: the check below wants "-" in
  // third place.
  spec.items = {{"show", "Open"}, {"gallery", "Gallery"}, {"", ""}, {"quit", "Quit"}};
  spec.on_menu = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    chosen.push_back(id);
    // The flag starts true and is AND-ed on every call, so a single call off the main thread
    // leaves it false for good.
    chosen_on_main = chosen_on_main && shell.is_main_thread();
  };
  std::vector<std::pair<int, std::string>> items;
  bool clicked = false;
  const bool done = run_shell(
      shell, [&] { return shell.create(spec); },
      [&] {
        // clicked latches, so the Event is sent at most once; later rounds only look at chosen.
        if (!clicked) {
          items = exported_items();
          // Until all four top-level items are exported, this round reports not done and the menu
          // is read again next time.
          if (items.size() != 4) return false;
          for (const auto& [id, label] : items) {
            if (label != "Gallery") continue;
            // Event arguments: item id, event name "clicked", int32 0 as data, timestamp 0. A null
            // reply type accepts any reply.
            GVariant* r = call_self(
                "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                nullptr);
            if (r) g_variant_unref(r);
            clicked = true;
          }
        }
        std::lock_guard<std::mutex> lock(mu);
        return !chosen.empty();
      });
  // The capture is cleared before the assertions, so the callback holding references to mu and
  // warnings does not outlive them.
  norvu_lib::log::set_capture(nullptr);
  ASSERT_TRUE(done) << "items seen: " << items.size();
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open", "Gallery", "-", "Quit"}));
  EXPECT_EQ(chosen, std::vector<std::string>{"gallery"});
  EXPECT_TRUE(chosen_on_main);

  int host_warnings = 0;
  // Exactly one warning may mention the missing host, however many rounds ran.
  for (const auto& w : warnings) host_warnings += w.find("no tray host") != std::string::npos;
  EXPECT_EQ(host_warnings, 1);

  const fs::path dir = fs::path(g_get_user_runtime_dir()) / "norvu-tray";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared: the folder must be owner-only, rwx for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  GdkPixbuf* png = gdk_pixbuf_new_from_file((dir / "norvu-tray.png").c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  // The PNG written to the folder has the width of the spec's icon.
  EXPECT_EQ(gdk_pixbuf_get_width(png), static_cast<int>(fake.context.default_icon.width));
  g_object_unref(png);
}

}  // namespace
}  // namespace norvu_test
