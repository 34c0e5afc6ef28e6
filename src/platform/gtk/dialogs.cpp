// Dialogs, clipboard and notifications.

#include <fmt/format.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <map>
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

namespace {

GtkMessageType message_type(MessageDialog::Kind kind) {
  switch (kind) {
    case MessageDialog::Kind::Info:
      return GTK_MESSAGE_INFO;
    case MessageDialog::Kind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageDialog::Kind::Error:
      break;
  }
  return GTK_MESSAGE_ERROR;
}

GtkWindow* parent_of(GtkShell::Impl* impl, const std::string& label) {
  if (label.empty()) return nullptr;
  ShellWindow* w = impl->find(label);
  return w ? w->window : nullptr;
}

// The answer of one box, given once: by a button, or as the cancelling answer when the box goes
// with its window unanswered.
struct BoxAnswer {
  std::function<void(bool)> answer;
  bool given = false;
  void give(bool yes) {
    if (given) return;
    given = true;
    answer(yes);
  }
};

void present_box(GtkWidget* box, std::function<void(bool)> answer) {
  auto* boxed = new BoxAnswer{std::move(answer)};
  g_signal_connect(
      box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        static_cast<BoxAnswer*>(data)->give(response == kResponseOk || response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      boxed);
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* b = static_cast<BoxAnswer*>(data);
                     b->give(false);
                     delete b;
                   }),
                   boxed);
  gtk_window_present(GTK_WINDOW(box));
}

}  // namespace

void GtkShell::message(const MessageDialog& dialog, std::function<void()> on_closed) {
  auto closed = [on_closed = std::move(on_closed)] {
    if (on_closed) spawn_detached(on_closed);
  };
  bool posted = impl_->post([impl = impl_.get(), dialog, closed] {
    GtkWidget* box = message_box(parent_of(impl, dialog.parent), dialog.title, dialog.message,
                                 message_type(dialog.kind), GTK_BUTTONS_OK);
    present_box(box, [closed](bool) { closed(); });
  });
  if (!posted) closed();
}

void GtkShell::confirm(const ConfirmDialog& dialog, std::function<void(bool)> on_answer) {
  auto answer = [on_answer = std::move(on_answer)](bool yes) {
    // The caller may block in its answer (it often asks the engine something next); the main
    // thread must not be the one that waits.
    spawn_detached([on_answer, yes] { on_answer(yes); });
  };
  bool posted = impl_->post([impl = impl_.get(), dialog, answer] {
    GtkWidget* box = message_box(parent_of(impl, dialog.parent), dialog.title, dialog.message,
                                 message_type(dialog.kind), GTK_BUTTONS_NONE);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label.c_str(), kResponseCancel);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_label.c_str(), kResponseOk);
    gtk_dialog_set_default_response(GTK_DIALOG(box), kResponseOk);
    present_box(box, answer);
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
  auto text = read_text_if_any();
  if (!text) return make_error(text.error());
  if (!*text) return make_error("the clipboard holds no text");
  return std::move(**text);
}

Result<std::optional<std::string>> GtkShell::read_text_if_any() {
  using Text = std::optional<std::string>;
  if (impl_->is_main()) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return Text();
    Text out(text);
    g_free(text);
    return out;
  }
  // Another program's clipboard text arrives asynchronously: the request is made on the main
  // thread and answered by a callback there, with no nested loop that would run other posted work
  // in the middle of a window operation. The worker waits with a bound.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Text> value;
  };
  auto slot = std::make_shared<Slot>();
  using Answer = std::function<void(const gchar*)>;
  Answer answer = [slot](const gchar* text) {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->value.emplace(text == nullptr ? Text() : Text(text));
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

namespace {

bool notices_ready(const std::string& app_name) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&app_name] { ready = notify_init(app_name.c_str()); });
  return ready;
}

Status show_notification(NotifyNotification* n) {
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    std::string message = error ? error->message : "the notification was not shown";
    if (error) g_error_free(error);
    return make_error(message);
  }
  return {};
}

}  // namespace

Status send_notice(const std::string& app_name, const std::string& title, const std::string& body) {
  if (!notices_ready(app_name)) return make_error("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  Status shown = show_notification(n);
  g_object_unref(n);
  return shown;
}

struct GtkShell::Impl::Notices {
  std::mutex mu;
  uint32_t next = 1;
  std::map<uint32_t, NotifyNotification*> open;  // a reference each

  // Takes the notice out of the record; false when it was not there.
  bool forget(uint32_t id) {
    NotifyNotification* n = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = open.find(id);
      if (it == open.end()) return false;
      n = it->second;
      open.erase(it);
    }
    g_object_unref(n);
    return true;
  }
};

std::shared_ptr<GtkShell::Impl::Notices> make_notices() {
  return std::make_shared<GtkShell::Impl::Notices>();
}

Result<uint32_t> GtkShell::show_notice(const Notice& notice) {
  if (!notices_ready(impl_->options.product_name)) {
    return make_error("notifications are not available");
  }
  auto notices = impl_->notices;
  NotifyNotification* n =
      notify_notification_new(notice.title.c_str(), notice.body.c_str(),
                              notice.icon.empty() ? nullptr : notice.icon.c_str());
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(notices->mu);
    id = notices->next++;
  }
  struct Closed {
    std::shared_ptr<Impl::Notices> notices;
    uint32_t id;
  };
  // Connected before it shows: the user may close it at once. The service's answer arrives on the
  // main loop.
  g_signal_connect_data(
      n, "closed", G_CALLBACK(+[](NotifyNotification*, gpointer data) {
        auto* c = static_cast<Closed*>(data);
        c->notices->forget(c->id);
      }),
      new Closed{notices, id}, [](gpointer data, GClosure*) { delete static_cast<Closed*>(data); },
      GConnectFlags(0));
  {
    std::lock_guard<std::mutex> lock(notices->mu);
    notices->open.emplace(id, n);
  }
  if (Status shown = show_notification(n); !shown) {
    notices->forget(id);
    return make_error(shown.error());
  }
  return id;
}

Status GtkShell::close_notice(uint32_t id) {
  NotifyNotification* n = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->notices->mu);
    auto it = impl_->notices->open.find(id);
    if (it == impl_->notices->open.end())
      return make_error(fmt::format("notification {} is not active", id));
    n = static_cast<NotifyNotification*>(g_object_ref(it->second));
  }
  GError* error = nullptr;
  const bool closed = notify_notification_close(n, &error);
  g_object_unref(n);
  if (!closed) {
    std::string message = error ? error->message : "the notification was not closed";
    if (error) g_error_free(error);
    return make_error(message);
  }
  impl_->notices->forget(id);
  return {};
}

std::vector<uint32_t> GtkShell::open_notices() {
  std::lock_guard<std::mutex> lock(impl_->notices->mu);
  std::vector<uint32_t> out;
  for (const auto& [id, n] : impl_->notices->open) out.push_back(id);
  return out;
}

Status GtkShell::notify(const std::string& title, const std::string& body) {
  // Sent from the calling thread: with no notification daemon the D-Bus call can take a while, and
  // the main thread must stay free.
  return send_notice(impl_->options.product_name, title, body);
}

}  // namespace norvu_lib::platform::gtk
