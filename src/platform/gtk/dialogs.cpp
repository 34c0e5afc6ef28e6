// Dialogs, clipboard and notifications.

#include <libnotify/notify.h>

#include <mutex>
#include <thread>

#include "common/fatal.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

enum { kResponseOk = 1, kResponseCancel = 2 };

}  // namespace

void GtkShell::confirm(const ConfirmDialog& dialog, std::function<void(bool)> on_answer) {
  auto answer = [on_answer = std::move(on_answer)](bool yes) {
    // The caller may block in its answer (it often asks the engine something next); the main
    // thread must not be the one that waits.
    spawn_detached([on_answer, yes] { on_answer(yes); });
  };
  bool posted = impl_->post([dialog, answer] {
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label.c_str(), kResponseCancel);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_label.c_str(), kResponseOk);
    gtk_dialog_set_default_response(GTK_DIALOG(box), kResponseOk);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    auto* boxed = new std::function<void(bool)>(answer);
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          (*static_cast<std::function<void(bool)>*>(data))(response == kResponseOk);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(box));
  });
  if (!posted) answer(false);
}

namespace {

GtkWidget* new_folder_chooser() {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  return chooser;
}

std::optional<std::string> chosen_folder(GtkWidget* chooser, gint response) {
  std::optional<std::string> result;
  if (response != GTK_RESPONSE_ACCEPT) return result;
  if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
    result = std::string(path);
    g_free(path);
  }
  return result;
}

}  // namespace

std::optional<std::string> GtkShell::pick_folder() {
  if (impl_->is_main()) {
    GtkWidget* chooser = new_folder_chooser();
    const gint response = gtk_dialog_run(GTK_DIALOG(chooser));
    std::optional<std::string> result = chosen_folder(chooser, response);
    gtk_widget_destroy(chooser);
    return result;
  }
  // The user takes as long as they like: this wait has no time-out, and the worker holds no lock.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> value;
  };
  using Answer = std::function<void(std::optional<std::string>)>;
  auto slot = std::make_shared<Slot>();
  Answer answer = [slot](std::optional<std::string> v) {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->value = std::move(v);
    slot->done = true;
    slot->cv.notify_all();
  };
  // The chooser answers through its response signal rather than a nested loop of its own: a
  // posted closure that ran one (gtk_dialog_run) would keep the main loop from ending for as long
  // as the chooser is open, so a quit confirmed meanwhile would stop the engine and then leave the
  // program running.
  if (!impl_->post([answer] {
        GtkWidget* chooser = new_folder_chooser();
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
              (*static_cast<Answer*>(data))(chosen_folder(GTK_WIDGET(d), response));
              gtk_widget_destroy(GTK_WIDGET(d));
            }),
            new Answer(answer), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
            GConnectFlags(0));
        gtk_window_present(GTK_WINDOW(chooser));
      })) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  return slot->value;
}

Result<std::string> GtkShell::read_text() {
  return impl_->call([]() -> Result<std::string> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return make_error("the clipboard holds no text");
    std::string out(text);
    g_free(text);
    return out;
  });
}

Status GtkShell::write_text(const std::string& text) {
  return impl_->call([text]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
  });
}

Status GtkShell::notify(const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [this] { ready = notify_init(impl_->options.product_name.c_str()); });
  if (!ready) return make_error("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  // Sent from the calling thread: with no notification daemon the D-Bus call can take a while, and
  // the main thread must stay free.
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string message = error ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}

}  // namespace norvu_lib::platform::gtk
