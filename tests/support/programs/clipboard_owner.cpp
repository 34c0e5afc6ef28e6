// Copies its argument to the clipboard as another program would, in a window of its own that takes
// the focus, says "owned" on standard output and keeps serving the clipboard until it is killed.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (!gtk_init_check(&argc, &argv)) return 3;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "clipboard owner");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), argv[1], -1);
  std::printf("owned\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
