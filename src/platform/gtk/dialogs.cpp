// Dialogs, clipboard and notifications.

#include <libnotify/notify.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fatal.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

enum { kResponseOk = 1, kResponseCancel = 2 };

}  // namespace

GtkWidget* message_box(GtkWindow* parent, const std::string& title, const std::string& text,
                       GtkMessageType type, GtkButtonsType buttons) {
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons,
                                          "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  return box;
}

void GtkShell::message(const MessageDialog& dialog, std::function<void()> on_closed) {
  auto closed = [on_closed = std::move(on_closed)] {
    if (on_closed) spawn_detached(on_closed);
  };
  bool posted = impl_->post([dialog, closed] {
    const GtkMessageType type = dialog.kind == MessageDialog::Kind::Info      ? GTK_MESSAGE_INFO
                                : dialog.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_ERROR;
    GtkWidget* box = message_box(nullptr, dialog.title, dialog.message, type, GTK_BUTTONS_OK);
    auto* boxed = new std::function<void()>(closed);
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(box));
  });
  if (!posted) closed();
}

void GtkShell::confirm(const ConfirmDialog& dialog, std::function<void(bool)> on_answer) {
  auto answer = [on_answer = std::move(on_answer)](bool yes) {
    // The caller may block in its answer (it often asks the engine something next); the main
    // thread must not be the one that waits.
    spawn_detached([on_answer, yes] { on_answer(yes); });
  };
  bool posted = impl_->post([dialog, answer] {
    GtkWidget* box =
        message_box(nullptr, dialog.title, dialog.message, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label.c_str(), kResponseCancel);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_label.c_str(), kResponseOk);
    gtk_dialog_set_default_response(GTK_DIALOG(box), kResponseOk);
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

void GtkShell::Impl::join_folder_pick(FolderAnswer answer) {
  folder_waiters.push_back(std::move(answer));
  if (folder_chooser != nullptr) {
    gtk_window_present(GTK_WINDOW(folder_chooser));
    return;
  }
  folder_chooser = gtk_file_chooser_dialog_new(
      nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(folder_chooser), TRUE);
  // The chooser answers through its response signal rather than a nested loop of its own: a
  // posted closure that ran one (gtk_dialog_run) would keep the main loop from ending for as long
  // as the chooser is open, so a quit confirmed meanwhile would stop the engine and then leave the
  // program running.
  g_signal_connect(
      folder_chooser, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        static_cast<GtkShell::Impl*>(data)->end_folder_pick(chosen_folder(GTK_WIDGET(d), response));
      }),
      this);
  gtk_window_present(GTK_WINDOW(folder_chooser));
}

void GtkShell::Impl::end_folder_pick(const std::optional<std::string>& answer) {
  std::vector<FolderAnswer> waiting;
  waiting.swap(folder_waiters);
  if (folder_chooser != nullptr) {
    GtkWidget* chooser = folder_chooser;
    folder_chooser = nullptr;
    g_signal_handlers_disconnect_by_data(chooser, this);
    gtk_widget_destroy(chooser);
  }
  for (auto& w : waiting) w(answer);
}

std::optional<std::string> GtkShell::pick_folder() {
  // Every caller while the chooser is open joins it: one chooser, brought forward, and one answer
  // for all of them. The user takes as long as they like: this wait has no time-out, and the
  // caller holds no lock.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> value;
  };
  auto slot = std::make_shared<Slot>();
  Impl::FolderAnswer answer = [slot](const std::optional<std::string>& v) {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->value = v;
    slot->done = true;
    slot->cv.notify_all();
  };
  if (impl_->is_main()) {
    // A caller on the main thread waits in a nested loop, which ends with the answer.
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    impl_->join_folder_pick([answer, nested](const std::optional<std::string>& v) {
      answer(v);
      g_main_loop_quit(nested);
    });
    if (!slot->done) g_main_loop_run(nested);
    g_main_loop_unref(nested);
    return slot->value;
  }
  if (!impl_->post([impl = impl_.get(), answer] { impl->join_folder_pick(answer); })) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  return slot->value;
}

Result<std::string> GtkShell::read_text() {
  if (impl_->is_main()) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return make_error("the clipboard holds no text");
    std::string out(text);
    g_free(text);
    return out;
  }
  // Another program's clipboard text arrives asynchronously: the request is made on the main
  // thread and answered by a callback there, with no nested loop that would run other posted work
  // in the middle of a window operation. The worker waits with a bound.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> value;
  };
  auto slot = std::make_shared<Slot>();
  using Answer = std::function<void(const gchar*)>;
  Answer answer = [slot](const gchar* text) {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (text == nullptr) {
      slot->value.emplace(make_error("the clipboard holds no text"));
    } else {
      slot->value.emplace(std::string(text));
    }
    slot->cv.notify_all();
  };
  if (!impl_->post([answer] {
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            +[](GtkClipboard*, const gchar* text, gpointer data) {
              auto* a = static_cast<Answer*>(data);
              (*a)(text);
              delete a;
            },
            new Answer(answer));
      })) {
    return make_error("the event loop has ended");
  }
  std::unique_lock<std::mutex> lock(slot->mu);
  if (!slot->cv.wait_for(lock, kMainThreadTimeout, [&] { return slot->value.has_value(); })) {
    return make_error("timed out waiting for the clipboard");
  }
  return std::move(*slot->value);
}

Status GtkShell::write_text(const std::string& text) {
  return impl_->call([text]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
    return {};
  });
}

Status send_notice(const std::string& app_name, const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&app_name] { ready = notify_init(app_name.c_str()); });
  if (!ready) return make_error("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string message = error ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}

Status GtkShell::notify(const std::string& title, const std::string& body) {
  // Sent from the calling thread: with no notification daemon the D-Bus call can take a while, and
  // the main thread must stay free.
  return send_notice(impl_->options.product_name, title, body);
}

}  // namespace norvu_lib::platform::gtk
