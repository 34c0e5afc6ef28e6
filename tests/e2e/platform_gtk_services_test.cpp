// The GTK shell's services besides windows: clipboard text, notifications without a notification
// service, the message dialog, and the confirm dialog's answer.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gtk_test_util.h"

namespace norvu_test {
namespace {

using norvu_lib::Status;

// The button with this label anywhere inside a widget, internal children included.
GtkButton* find_button(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(widget));
    if (l && label == l) return GTK_BUTTON(widget);
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  struct Search {
    const std::string* label;
    GtkButton* found;
  } search{&label, nullptr};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (!s->found) s->found = find_button(child, *s->label);
      },
      &search);
  return search.found;
}

TEST(GtkServices, ClipboardTextRoundTripsFromAWorker) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options;
  options.handlers = real_handlers(fake);
  gtk::GtkShell shell(options);
  const std::string text = "line one\nquote \" tab \t 한국어 \u2028 end";
  std::optional<norvu_lib::Result<std::string>> read;
  std::optional<Status> written;
  const bool done = run_shell(
      shell, [] { return Status{}; },
      [&] {
        written = shell.write_text(text);
        read = shell.read_text();
        return true;
      });
  ASSERT_TRUE(done);
  ASSERT_TRUE(*written) << written->error();
  ASSERT_TRUE(*read) << read->error();
  EXPECT_EQ(read->value(), text);
}

bool notification_service_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool present = false;
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) continue;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
      if (std::string(name) == "org.freedesktop.Notifications") present = true;
    }
    g_variant_iter_free(it);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

// With no notification service on the bus, a notice is an ordinary error, never a success.
TEST(GtkServices, NotificationWithoutAServiceIsAnError) {
  REQUIRE_DISPLAY();
  if (notification_service_present()) GTEST_SKIP() << "a notification service runs on this bus";
  FakeApp fake;
  gtk::Options options;
  gtk::GtkShell shell(options);
  Status st = shell.notify("title", "body");
  EXPECT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
}

// The confirm dialog carries the caller's button texts; the answer follows the pressed button and
// arrives on a thread that is not the main thread.
TEST(GtkServices, ConfirmAnswersThePressedButtonOffTheMainThread) {
  REQUIRE_DISPLAY();
  struct Case {
    const char* press;
    bool expected;
  };
  for (const Case& c : {Case{"Quit anyway", true}, Case{"Keep running", false}}) {
    SCOPED_TRACE(c.press);
    FakeApp fake;
    gtk::Options options;
    gtk::GtkShell shell(options);
    std::mutex mu;
    std::optional<bool> answer;
    bool on_main = true;
    std::atomic<bool> pressed{false};
    const bool done = run_shell(
        shell,
        [&]() -> Status {
          shell.confirm({"Quit", "Jobs are running.", "Quit anyway", "Keep running"},
                        [&](bool yes) {
                          std::lock_guard<std::mutex> lock(mu);
                          answer = yes;
                          on_main = shell.is_main_thread();
                        });
          return {};
        },
        [&] {
          if (!pressed) {
            // Press the button whose label the case names, as a user would.
            shell.post([&] {
              GtkButton* target = nullptr;
              GList* tops = gtk_window_list_toplevels();
              for (GList* l = tops; l && !target; l = l->next) {
                if (GTK_IS_MESSAGE_DIALOG(l->data))
                  target = find_button(GTK_WIDGET(l->data), c.press);
              }
              g_list_free(tops);
              if (target) {
                pressed = true;
                gtk_button_clicked(target);
              }
            });
          }
          std::lock_guard<std::mutex> lock(mu);
          return answer.has_value();
        });
    ASSERT_TRUE(done) << "no answer; button found: " << pressed;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(*answer, c.expected);
    EXPECT_FALSE(on_main);
  }
}

// The message dialog shows the caller's title and text with the kind's icon; closing it with its
// button tells the caller, on a thread that is not the main thread.
TEST(GtkServices, MessageShowsItsTextAndTellsWhenItIsClosed) {
  REQUIRE_DISPLAY();
  FakeApp fake;
  gtk::Options options;
  gtk::GtkShell shell(options);
  std::mutex mu;
  bool closed = false;
  bool on_main = true;
  std::string seen_title, seen_text;
  GtkMessageType seen_type = GTK_MESSAGE_OTHER;
  std::atomic<bool> pressed{false};
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        shell.message({"norvu", "Port 8555 is held by another program.",
                       norvu_lib::platform::MessageDialog::Kind::Warning},
                      [&] {
                        std::lock_guard<std::mutex> lock(mu);
                        closed = true;
                        on_main = shell.is_main_thread();
                      });
        return {};
      },
      [&] {
        if (!pressed) {
          shell.post([&] {
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l && !pressed; l = l->next) {
              if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
              GtkWidget* box = GTK_WIDGET(l->data);
              seen_title = gtk_window_get_title(GTK_WINDOW(box));
              gchar* text = nullptr;
              g_object_get(box, "text", &text, "message-type", &seen_type, nullptr);
              seen_text = text ? text : "";
              g_free(text);
              pressed = true;
              gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
            }
            g_list_free(tops);
          });
        }
        std::lock_guard<std::mutex> lock(mu);
        return closed;
      });
  ASSERT_TRUE(done) << "never told of the close; dialog found: " << pressed;
  EXPECT_EQ(seen_title, "norvu");
  EXPECT_EQ(seen_text, "Port 8555 is held by another program.");
  EXPECT_EQ(seen_type, GTK_MESSAGE_WARNING);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_FALSE(on_main);
}

// The folder picker runs on the main thread while the asking worker waits; it answers the chosen
// folder's bytes as the file system has them (not necessarily UTF-8), or none when cancelled.
TEST(GtkServices, FolderPickerAnswersTheChosenPathsBytesOrNone) {
  REQUIRE_DISPLAY();
  char tmpl[] = "/tmp/norvu-pick-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string folder = root + "/caf\xe9-\xff";  // Latin-1 bytes, not UTF-8
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    const char* name;
    bool accept;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"chosen", true, folder}, Case{"cancelled", false, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    gtk::Options options;
    gtk::GtkShell shell(options);
    std::atomic<bool> answered{false};
    std::optional<std::string> answer;
    std::thread asker;
    const bool done = run_shell(
        shell,
        [&]() -> Status {
          asker = std::thread([&] {
            answer = shell.pick_folder();
            answered = true;
          });
          return {};
        },
        [&] {
          shell.post([&] {
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next) {
              if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) ||
                  !gtk_widget_get_visible(GTK_WIDGET(l->data))) {
                continue;
              }
              if (c.accept) {
                // The chooser changes folder asynchronously: point it there, and accept once it is
                // there (nothing selected in a folder picker means that folder).
                GtkFileChooser* chooser = GTK_FILE_CHOOSER(l->data);
                gchar* current = gtk_file_chooser_get_current_folder(chooser);
                const bool there = current && folder == current;
                g_free(current);
                if (there) {
                  gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
                } else {
                  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
                }
              } else {
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
              }
              break;
            }
            g_list_free(tops);
          });
          return answered.load();
        });
    if (asker.joinable()) asker.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(answer, c.expected);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Callers while the chooser is open join it: one chooser on screen, and its answer for all.
TEST(GtkServices, OneFolderChooserAnswersEveryCallerWaitingForIt) {
  REQUIRE_DISPLAY();
  char tmpl[] = "/tmp/norvu-pick-XXXXXX";
  const std::string folder = ::mkdtemp(tmpl);
  gtk::Options options;
  gtk::GtkShell shell(options);
  constexpr int kCallers = 12;
  std::mutex mu;
  std::vector<std::optional<std::string>> answers;
  std::vector<std::thread> askers;
  std::atomic<int> most_open{0};
  const auto started = std::chrono::steady_clock::now();
  const bool done = run_shell(
      shell,
      [&]() -> Status {
        for (int i = 0; i < kCallers; ++i) {
          askers.emplace_back([&] {
            auto a = shell.pick_folder();
            std::lock_guard<std::mutex> lock(mu);
            answers.push_back(a);
          });
        }
        return {};
      },
      [&] {
        // Every caller has asked well before the chooser is answered.
        const bool settled = std::chrono::steady_clock::now() - started > std::chrono::seconds(2);
        shell.post([&, settled] {
          int open = 0;
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l; l = l->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) ||
                !gtk_widget_get_visible(GTK_WIDGET(l->data))) {
              continue;
            }
            ++open;
            if (!settled) continue;
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(l->data);
            gchar* current = gtk_file_chooser_get_current_folder(chooser);
            const bool there = current && folder == current;
            g_free(current);
            if (there) {
              gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
            } else {
              gtk_file_chooser_set_current_folder(chooser, folder.c_str());
            }
          }
          g_list_free(tops);
          if (open > most_open) most_open = open;
        });
        std::lock_guard<std::mutex> lock(mu);
        return answers.size() == static_cast<std::size_t>(kCallers);
      });
  for (auto& t : askers) t.join();
  ASSERT_TRUE(done) << "answered: " << answers.size();
  EXPECT_EQ(most_open.load(), 1);
  for (const auto& a : answers) EXPECT_EQ(a, std::optional<std::string>(folder));
  std::error_code ec;
  std::filesystem::remove(folder, ec);
}

// Quitting while a worker's folder picker is open ends the loop at once: the picker must not hold
// the main loop in a loop of its own until the user closes it.
TEST(GtkServices, QuitWhileTheFolderPickerIsOpenEndsTheLoop) {
  REQUIRE_DISPLAY();
  gtk::Options options;
  gtk::GtkShell shell(options);
  // Answers every visible folder chooser with cancel; main thread only.
  auto cancel_choosers = [] {
    bool found = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
        found = true;
      }
    }
    g_list_free(tops);
    return found;
  };
  std::atomic<bool> picker_open{false};
  std::atomic<bool> run_returned{false};
  std::atomic<bool> loop_held_by_picker{false};
  std::optional<std::string> answer{"not answered"};
  std::thread asker;
  std::thread quitter;
  shell.run([&]() -> Status {
    asker = std::thread([&] { answer = shell.pick_folder(); });
    quitter = std::thread([&] {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!picker_open && std::chrono::steady_clock::now() < end) {
        shell.post([&] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* l = tops; l; l = l->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
              picker_open = true;
          }
          g_list_free(tops);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval
      }
      shell.exit(0);
      end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!run_returned && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval
      }
      if (!run_returned) {
        // The loop is still held: close the picker from inside so the test ends (and fails).
        loop_held_by_picker = true;
        shell.post([&] { cancel_choosers(); });
      }
    });
    return {};
  });
  run_returned = true;
  quitter.join();
  // The loop has ended with the picker still open; answering it now lets the worker go.
  cancel_choosers();
  asker.join();
  EXPECT_TRUE(picker_open.load());
  EXPECT_FALSE(loop_held_by_picker.load());
  EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace norvu_test
