// The smallest GTK + WebKitGTK program that shows the splash page: one window, one web view, the
// same page bytes served on a custom scheme. The start-up benchmark compares the program with it.
// Writes {"event":"load-finished",...} to $NORVU_TEST_REPORT when the page has loaded, then exits.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/context.h"

namespace {

std::vector<uint8_t> g_page;

void on_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()),
                                   "text/html");
  g_object_unref(stream);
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
  gtk_init(&argc, &argv);
  auto context = norvu_lib::config::build_app_context();
  auto page = context.assets.load("/index.html");
  if (!page) return 1;
  g_page = std::move(*page);
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "minimal", on_request, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "minimal://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
