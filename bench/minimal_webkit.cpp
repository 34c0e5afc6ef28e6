// The smallest GTK + WebKitGTK program that shows the splash page: one window, one web view, the
// same page bytes served on a custom scheme. The benchmarks compare the program with it.
// Writes {"event":"load-finished",...} to $NORVU_TEST_REPORT when a page has loaded; exits after
// the first load unless MINIMAL_WEBKIT_STAY is set. Further settings, all optional:
//   MINIMAL_WEBKIT_URL     a page to show instead of the splash page (the engine's interface)
//   MINIMAL_WEBKIT_BRIDGE  give pages window.norvu.invoke, each call answered null through a
//                          script-message handler with reply, as a page heartbeat needs
//   MINIMAL_WEBKIT_SIZE    the window's size, "<width>x<height>" (1280x720)
// A close request hides the window, as the program's main window does. It takes the program's
// display work-around too: on a display where the program switches WebKit's DMA-BUF renderer off,
// this program would otherwise draw through another path (Mesa's llvmpipe threads in its own
// process), and the two would not be compared on the same work.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/context.h"
#include "platform/gtk/display_quirks.h"

namespace {

std::vector<uint8_t> g_page;

constexpr const char* kBridge = R"JS((() => {
  const port = window.webkit.messageHandlers.minimalIpc;
  const invoke = (cmd, args) => port.postMessage(JSON.stringify({ cmd, args })).then(() => null);
  const listen = () => () => {};
  Object.defineProperty(window, 'norvu', { value: Object.freeze({ invoke, listen }) });
})();
)JS";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()),
                                   "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCValue* value = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (const char* report = std::getenv("NORVU_TEST_REPORT")) {
    const std::string line = std::string(R"({"label":"main","event":"load-finished","url":")") +
                             webkit_web_view_get_uri(view) + "\"}\n";
    int fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (std::getenv("MINIMAL_WEBKIT_STAY") == nullptr) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  {
    const auto probe = norvu_lib::platform::gtk::apply_display_quirks();
    gtk_init(&argc, &argv);
  }
  const char* url = std::getenv("MINIMAL_WEBKIT_URL");
  auto context = norvu_lib::config::build_app_context();
  if (url == nullptr) {
    auto page = context.assets.load("/index.html");
    if (!page) return 1;
    g_page = std::move(*page);
  }
  int width = 1280, height = 720;
  if (const char* size = std::getenv("MINIMAL_WEBKIT_SIZE")) {
    if (std::sscanf(size, "%dx%d", &width, &height) != 2 || width < 1 || height < 1) return 1;
  }
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "minimal", on_request, nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (std::getenv("MINIMAL_WEBKIT_BRIDGE") != nullptr) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "minimalIpc",
                                                                           nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::minimalIpc", G_CALLBACK(on_message),
                     nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), context.main_window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url ? url : "minimal://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
