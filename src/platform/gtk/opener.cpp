// The link opener: the system's handler through GIO with an argument vector, never a shell; and the
// policy that sends the links a page opens outside (a _blank, Ctrl- or Shift-click) to it, on the
// pages the program grants it.

#include <fmt/format.h>

#include <string>

#include "common/log.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}

bool external_scheme(std::string_view url) {
  for (std::string_view s : {"http:", "https:", "mailto:", "tel:"}) {
    if (url.substr(0, s.size()) == s) return true;
  }
  return false;
}

Status launch(GtkShell::Impl* impl, const std::string& uri) {
  if (impl->options.launch_uri) return impl->options.launch_uri(uri);
  return launch_default(uri);
}

void open_from_page(GtkShell::Impl* impl, const std::string& url) {
  const auto& allowed = impl->options.handlers.link_allowed;
  if (!external_scheme(url) || !allowed || !allowed(url)) {
    log::warn(log::kLib, "link not opened: {}", url);
    return;
  }
  Status st = launch(impl, url);
  if (!st) log::warn(log::kLib, "link not opened: {}: {}", url, st.error());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string url = uri ? uri : "";
  bool external = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!external &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    const guint mods = webkit_navigation_action_get_modifiers(action);
    external = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  }
  auto* w = static_cast<ShellWindow*>(data);
  if (!external) {
    // A drop the page did not take would load the dropped file in the window; nothing the program
    // shows lives in a local file.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url.rfind("file:", 0) == 0) {
      webkit_policy_decision_ignore(decision);
      log::warn(log::kLib, "window {} not navigated to a local file: {}", w->label, url);
      return TRUE;
    }
    return FALSE;
  }
  // Elsewhere the web view keeps its own ways: a new window is not made, a modified click
  // navigates in place.
  if (!w->impl->page_allows(w, PageService::OpenLinks)) return FALSE;
  webkit_policy_decision_ignore(decision);
  open_from_page(w->impl, url);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

}  // namespace

void GtkShell::Impl::connect_link_policy(ShellWindow* w) {
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
}

Status GtkShell::open_url(const std::string& url) {
  return launch(impl_.get(), url);
}

namespace {

// The file:// address of a path (a relative one taken from the current folder), made from the
// text alone: nothing is read from the file system.
Result<std::string> file_uri(const std::string& path) {
  if (path.empty()) return make_error("empty path");
  if (path.find('\0') != std::string::npos) return make_error("the path holds a NUL character");
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string text = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  if (text.empty()) return make_error("the path has no file address");
  return text;
}

}  // namespace

Status GtkShell::open_path(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return make_error(uri.error());
  return launch(impl_.get(), *uri);
}

Status GtkShell::open_folder(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return make_error(uri.error());
  // The folder handler is asked for by type: asking for the path's own handler would read the
  // file and pick whatever opens it (a script's interpreter, a .desktop file's command).
  GAppInfo* handler = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (handler == nullptr) return make_error("no application is set to open folders");
  GList* uris = g_list_append(nullptr, uri->data());
  GError* error = nullptr;
  const bool launched = g_app_info_launch_uris(handler, uris, nullptr, &error);
  g_list_free(uris);
  g_object_unref(handler);
  if (!launched) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}

Status GtkShell::show_item(const std::string& path) {
  auto uri = file_uri(path);
  if (!uri) return make_error(uri.error());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return make_error(message);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri->c_str());
  // A file manager that is not running is started by the bus; one that hangs is not waited for
  // long.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string message = error ? error->message : "the file manager did not answer";
    if (error) g_error_free(error);
    return make_error(message);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace norvu_lib::platform::gtk
