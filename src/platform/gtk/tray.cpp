// The tray icon through the StatusNotifierItem indicator. The icon is a PNG in a private per-user
// folder because the indicator passes the host a file name, not pixels.

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/files.h"
#include "common/log.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

constexpr const char* kIconName = "norvu-tray";

Result<std::filesystem::path> icon_folder() {
  std::filesystem::path base = g_get_user_runtime_dir();
  // Not the folder where pages' HTML files go: a page must not be able to name this one.
  std::filesystem::path dir = base / "norvu-tray";
  // Someone else's folder (or a link planted there) must not receive our files.
  if (auto st = make_private_dir(dir); !st) return make_error(st.error());
  return dir;
}

Status write_icon(const Icon& icon, const std::filesystem::path& file) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return make_error("the tray icon has no valid pixels");
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  const std::string tmp = file.string() + ".tmp";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_error(fmt::format("cannot write the tray icon: {}", message));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return make_error(fmt::format("cannot write the tray icon: {}", std::strerror(errno)));
  }
  return {};
}

bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

struct GtkShell::Impl::StatusItem {
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TraySpec spec;
};

void GtkShell::Impl::destroy_tray() {
  if (tray == nullptr) return;
  if (tray->menu) gtk_widget_destroy(tray->menu);
  if (tray->indicator) g_object_unref(tray->indicator);
  delete tray;
  tray = nullptr;
}

Status GtkShell::create(TraySpec spec) {
  return impl_->call([impl = impl_.get(), spec = std::move(spec)]() mutable -> Status {
    if (impl->tray != nullptr) return make_error("the tray icon exists already");
    if (impl->options.identifier.empty()) return make_error("the tray icon needs an identifier");
    auto dir = icon_folder();
    if (!dir) return make_error(dir.error());
    Status icon = write_icon(spec.icon, *dir / (std::string(kIconName) + ".png"));
    if (!icon) return icon;

    impl->tray = new GtkShell::Impl::StatusItem;
    impl->tray->spec = std::move(spec);
    GtkWidget* menu = gtk_menu_new();
    for (const TrayItem& item : impl->tray->spec.items) {
      GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.id.empty()) {
        // The menu calls back on the main thread with the item's id.
        g_object_set_data(G_OBJECT(entry), "norvu-shell", impl);
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
              auto* self =
                  static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(mi), "norvu-shell"));
              if (self && self->tray->spec.on_menu) {
                self->tray->spec.on_menu(*static_cast<const std::string*>(data));
              }
            }),
            new std::string(item.id),
            [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
            GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    impl->tray->menu = GTK_WIDGET(g_object_ref_sink(menu));

    AppIndicator* indicator = app_indicator_new(impl->options.identifier.c_str(), kIconName,
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator, dir->c_str());
    app_indicator_set_icon_full(indicator, kIconName, impl->tray->spec.tooltip.c_str());
    app_indicator_set_title(indicator, impl->tray->spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(impl->tray->menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl->tray->indicator = G_OBJECT(indicator);
    if (!tray_host_present()) {
      log::warn(log::kLib,
                "no tray host is available (no StatusNotifierWatcher on the session bus); the tray "
                "menu is exported but no icon is shown");
    }
    return {};
  });
}

}  // namespace norvu_lib::platform::gtk
