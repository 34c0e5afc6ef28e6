#pragma once
// Private state of GtkShell, shared by its files. Everything here except the marked members is
// touched on the main thread only.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/test_report.h"
#include "platform/gtk/webkit_compat.h"
#include "platform/gtk/window_state.h"

namespace norvu_lib::platform::gtk {

// How long a worker waits for the main thread to carry out a window operation. The watchdog treats
// a main thread that has been stuck for much longer as dead, so a worker never waits longer.
inline constexpr std::chrono::seconds kMainThreadTimeout{5};

// What a worker may read of a window without waiting for the main thread. The window's own
// signals keep it current, on the main thread.
struct WindowFlags {
  std::atomic<bool> visible{false};
  std::atomic<bool> iconified{false};
};

// Work that waits for a window's first page: run by whichever comes first, the load's end or the
// timer; the other finds fn empty.
struct FirstLoadWait {
  std::function<void()> fn;
  guint timer = 0;
};

struct ShellWindow {
  GtkShell::Impl* impl = nullptr;
  std::shared_ptr<WindowFlags> flags = std::make_shared<WindowFlags>();
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool bridge = true;                // the page has the IPC bridge and hears events
  bool remember = false;             // window-state memory applies
  bool requested_maximized = false;  // what was asked while the window was not yet mapped
  bool ever_mapped = false;
  uint64_t page = 0;  // the page loaded now, numbered by Impl::pages
  bool first_load_done = false;
  std::vector<std::shared_ptr<FirstLoadWait>> first_load_waits;
  guint save_timer = 0;
  guint settle_timer = 0;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0;
};

struct GtkShell::Impl {
  explicit Impl(Options opts);
  ~Impl();

  Options options;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  std::atomic<bool> accepting{true};  // any thread
  std::atomic<int> exit_code{0};      // any thread

  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;

  std::mutex labels_mu;  // guards labels only; never held while calling into GTK
  std::map<std::string, std::shared_ptr<const WindowFlags>, std::less<>> labels;
  // The flags of a window by its label, from any thread; null when there is no such window.
  std::shared_ptr<const WindowFlags> flags_of(std::string_view label);

  uint64_t pages = 0;  // the last number given to a page

  WindowStateStore state_store;
  TestReport report;

  // The one folder chooser and everyone waiting for its answer.
  using FolderAnswer = std::function<void(const std::optional<std::string>&)>;
  GtkWidget* folder_chooser = nullptr;
  std::vector<FolderAnswer> folder_waiters;
  void join_folder_pick(FolderAnswer answer);
  void end_folder_pick(const std::optional<std::string>& answer);

  // Notices shown through show_notice that are still open, by our number (dialogs.cpp).
  struct Notices;
  std::shared_ptr<Notices> notices;

  // Tray
  // The StatusNotifierItem on the session bus and its menu (tray.cpp).
  struct StatusItem;
  StatusItem* tray = nullptr;
  void destroy_tray();

  bool is_main() const { return std::this_thread::get_id() == main_thread; }
  bool post(std::function<void()> fn);
  void drop_posted();  // main thread, at the end

  std::mutex posted_mu;  // guards posted; any thread
  std::set<GSource*> posted;
  // Closures that came due before the ready callback began (main thread only): they run after it
  // has begun, as they always did, now that it waits for the main window's page to get going.
  bool hold_posted = false;
  std::vector<std::function<void()>> held;

  // Runs fn on the main thread and gives its answer; from a worker, waits for it with a bound.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (is_main()) return fn();
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<R> value;
    };
    auto slot = std::make_shared<Slot>();
    bool posted = post([slot, fn = std::move(fn)]() mutable {
      R r = fn();
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->value.emplace(std::move(r));
      slot->cv.notify_all();
    });
    if (!posted) return R(make_error("the event loop has ended"));
    std::unique_lock<std::mutex> lock(slot->mu);
    if (!slot->cv.wait_for(lock, kMainThreadTimeout, [&] { return slot->value.has_value(); })) {
      return R(make_error("timed out waiting for the main thread"));
    }
    return std::move(*slot->value);
  }

  ShellWindow* find(std::string_view label);
  Result<ShellWindow*> need(std::string_view label);

  // windows.cpp
  Status create_window(const WindowDef& def);
  void destroy_window(ShellWindow* w);
  // Ends the waits for the window's first page: their work is posted (run) or dropped.
  void end_first_load_waits(ShellWindow* w, bool run);
  bool request_close(ShellWindow* w);  // true when the window is gone
  void schedule_save(ShellWindow* w);
  void save_state(ShellWindow* w);
  void report_visibility(ShellWindow* w);
  Status center(ShellWindow* w);
  std::optional<MonitorInfo> monitor_of(ShellWindow* w);

  // bridge.cpp
  void install_bridge(ShellWindow* w);
  void emit(ShellWindow* w, std::string_view event, const Json& payload);

  // asset_scheme.cpp
  void register_asset_scheme();

  // opener.cpp
  void connect_link_policy(ShellWindow* w);

  // page_services.cpp
  // Whether the window's current page gets the service, by the program's check.
  bool page_allows(ShellWindow* w, PageService service) const;
  // Script dialogs, notifications and their permission requests.
  void connect_page_services(ShellWindow* w);
  // Drops reach the page, never navigate the window.
  void install_drop_guard(ShellWindow* w);
};

// The record of open notices (dialogs.cpp).
std::shared_ptr<GtkShell::Impl::Notices> make_notices();

// Logical inner size restored for a window, or none.
std::optional<WindowStateStore::Entry> restored_state(GtkShell::Impl& impl, std::string_view label);

// The icon's pixels as a pixbuf (a new reference), or null when they are not a whole icon.
GdkPixbuf* pixbuf_of(const Icon& icon);

// dialogs.cpp
// A message box of the shell: the title, the text and the kind's icon, with these buttons. Not yet
// shown.
GtkWidget* message_box(GtkWindow* parent, const std::string& title, const std::string& text,
                       GtkMessageType type, GtkButtonsType buttons);
// One notice through the notification service, sent from the calling thread (which waits for the
// service's answer: never the main thread).
Status send_notice(const std::string& app_name, const std::string& title, const std::string& body);

// A window operation carried out on the main thread against the window's record.
template <class R, class F>
R with_window(GtkShell::Impl* impl, std::string_view label, F op) {
  return impl->call([impl, label = std::string(label), op]() -> R {
    auto w = impl->need(label);
    if (!w) return R(make_error(w.error()));
    return op(*w);
  });
}

}  // namespace norvu_lib::platform::gtk
