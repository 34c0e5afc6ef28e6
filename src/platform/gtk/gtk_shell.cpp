#include "platform/gtk/gtk_shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "common/fatal.h"
#include "platform/gtk/display_quirks.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

GtkShell::Impl::Impl(Options opts)
    : options(std::move(opts)),
      main_thread(std::this_thread::get_id()),
      state_store(options.window_state_file),
      report(options.window_report),
      notices(make_notices()) {
  loop = g_main_loop_new(nullptr, FALSE);
  // A context of its own: the asset scheme belongs to this shell, and a second shell in the same
  // process (tests) must not find the scheme taken. Its data manager is every window's, so the
  // windows share cookies and storage.
  WebKitWebsiteDataManager* data =
      options.website_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options.website_data_dir.c_str(),
                                            nullptr);
  if (!options.website_data_dir.empty()) {
    // WebKit keeps cookies in memory unless it is given a file.
    const std::string cookies = (options.website_data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_asset_scheme();
  if (GdkPixbuf* icon = pixbuf_of(options.default_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

GtkShell::Impl::~Impl() {
  drop_posted();
  // Nobody waits for a chooser that dies with the shell.
  end_folder_pick(std::nullopt);
  for (auto& [label, w] : windows) {
    if (w->save_timer) g_source_remove(w->save_timer);
    if (w->settle_timer) g_source_remove(w->settle_timer);
    end_first_load_waits(w.get(), false);
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->ucm, w.get());
    gtk_widget_destroy(GTK_WIDGET(w->window));
    g_object_unref(w->ucm);
  }
  windows.clear();
  destroy_tray();
  if (web_context) g_object_unref(web_context);
  if (loop) g_main_loop_unref(loop);
}

namespace {

struct Posted {
  GtkShell::Impl* impl;
  std::function<void()> fn;
  GSource* source;
};

// Whether the main thread is inside the default context's wait for events. Set around the wait by
// the poll function the loop is run with.
std::atomic<bool> main_waiting{false};
GPollFunc plain_poll = nullptr;

gint waiting_poll(GPollFD* fds, guint count, gint timeout) {
  // A look without a wait (a handler asking whether events are pending) dispatches nothing.
  if (timeout == 0) return plain_poll(fds, count, timeout);
  main_waiting.store(true);
  const gint ready = plain_poll(fds, count, timeout);
  main_waiting.store(false);
  return ready;
}

void wrap_main_poll() {
  GMainContext* context = g_main_context_default();
  if (g_main_context_get_poll_func(context) == waiting_poll) return;
  plain_poll = g_main_context_get_poll_func(context);
  g_main_context_set_poll_func(context, waiting_poll);
}

}  // namespace

bool GtkShell::Impl::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(posted_mu);
  if (!accepting.load()) return false;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* p = new Posted{this, std::move(fn), source};
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        {
          std::lock_guard<std::mutex> l(posted->impl->posted_mu);
          posted->impl->posted.erase(posted->source);
        }
        if (posted->impl->hold_posted) {
          posted->impl->held.push_back(std::move(posted->fn));
          return G_SOURCE_REMOVE;
        }
        posted->fn();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer data) { delete static_cast<Posted*>(data); });
  posted.insert(source);
  g_source_attach(source, nullptr);
  g_source_unref(source);  // the context holds it until it has run or is dropped
  return true;
}

void GtkShell::Impl::drop_posted() {
  std::set<GSource*> left;
  {
    std::lock_guard<std::mutex> lock(posted_mu);
    accepting = false;
    left.swap(posted);
  }
  // Closures that never ran are dropped with this shell, so a later loop on the same context (a
  // second shell in one process) never runs them against freed state.
  for (GSource* source : left) g_source_destroy(source);
}

std::shared_ptr<const WindowFlags> GtkShell::Impl::flags_of(std::string_view label) {
  std::lock_guard<std::mutex> lock(labels_mu);
  auto it = labels.find(label);
  return it == labels.end() ? nullptr : it->second;
}

ShellWindow* GtkShell::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Result<ShellWindow*> GtkShell::Impl::need(std::string_view label) {
  if (ShellWindow* w = find(label)) return w;
  return make_error(fmt::format("window {} not found", label));
}

bool GtkShell::init(int* argc, char*** argv) {
  const auto probe = apply_display_quirks();
  return gtk_init_check(argc, argv);
}

GtkShell::GtkShell(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GtkShell::~GtkShell() = default;

void GtkShell::set_handlers(Handlers handlers) {
  impl_->options.handlers = std::move(handlers);
}

namespace {

// How long the setup step waits at most for the main loop to serve what a new page queued.
constexpr guint kSetupWaitMs = 100;

struct Ready {
  GtkShell::Impl* impl;
  const std::function<Status()>* on_ready;
  guint window_source = 0;  // each id is 0 once its source has run or been removed
  guint setup_idle = 0;
  guint setup_timer = 0;
};

[[noreturn]] void fail(GtkShell::Impl* impl, const std::string& error) {
  const auto& text = impl->options.failure_text;
  fatal(text ? text(error) : error);
}

void run_setup(Ready* r) {
  for (guint* id : {&r->setup_idle, &r->setup_timer}) {
    if (*id != 0) g_source_remove(*id);
    *id = 0;
  }
  GtkShell::Impl* impl = r->impl;
  impl->hold_posted = false;
  // Ahead of anything the callback posts, in the order they came.
  std::vector<std::function<void()>> held;
  held.swap(impl->held);
  for (auto& fn : held) (void)impl->post(std::move(fn));
  if (*r->on_ready) {
    if (Status st = (*r->on_ready)(); !st) fail(impl, st.error());
  }
}

gboolean setup_source(gpointer data, guint Ready::*self) {
  auto* r = static_cast<Ready*>(data);
  r->*self = 0;  // removed by returning G_SOURCE_REMOVE
  run_setup(r);
  return G_SOURCE_REMOVE;
}

}  // namespace

int GtkShell::run(const std::function<Status()>& on_ready) {
  Impl* impl = impl_.get();
  Ready ready{impl, &on_ready};
  impl->hold_posted = static_cast<bool>(impl->options.main_window);
  // The configured window and the ready callback come once the loop runs, so that whatever they
  // post finds a live loop.
  ready.window_source = g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        r->window_source = 0;
        const auto& main = r->impl->options.main_window;
        if (!main) {
          run_setup(r);
          return G_SOURCE_REMOVE;
        }
        WindowDef def = *main;
        def.visible = false;
        if (Status created = r->impl->create_window(def); !created) fail(r->impl, created.error());
        // Starting the page queued work for the main loop (WebKit finishes launching the page's
        // processes there and answers their first requests); the setup step, which holds the loop
        // for tens of milliseconds, waits until that is served, and no longer than the bound.
        r->setup_idle = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE, [](gpointer d) { return setup_source(d, &Ready::setup_idle); },
            r, nullptr);
        r->setup_timer = g_timeout_add_full(
            G_PRIORITY_HIGH, kSetupWaitMs,
            [](gpointer d) { return setup_source(d, &Ready::setup_timer); }, r, nullptr);
        return G_SOURCE_REMOVE;
      },
      &ready, nullptr);
  wrap_main_poll();
  g_main_loop_run(impl->loop);
  for (guint id : {ready.window_source, ready.setup_idle, ready.setup_timer}) {
    if (id != 0) g_source_remove(id);
  }
  impl->accepting = false;
  // Sizes that changed in the last moments before exit are still written.
  for (auto& [label, w] : impl->windows) {
    if (w->save_timer) {
      g_source_remove(w->save_timer);
      w->save_timer = 0;
      impl->save_state(w.get());
    }
  }
  return impl->exit_code.load();
}

Status GtkShell::create_window(const WindowDef& def) {
  return impl_->call([impl = impl_.get(), def]() -> Status { return impl->create_window(def); });
}

bool GtkShell::window_exists(std::string_view label) {
  std::lock_guard<std::mutex> lock(impl_->labels_mu);
  return impl_->labels.count(label) > 0;
}

std::vector<std::string> GtkShell::window_labels() {
  std::lock_guard<std::mutex> lock(impl_->labels_mu);
  std::vector<std::string> out;
  out.reserve(impl_->labels.size());
  for (const auto& [label, flags] : impl_->labels) out.push_back(label);
  return out;
}

Status GtkShell::show(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [](ShellWindow* w) -> Status {
    gtk_widget_show(GTK_WIDGET(w->window));
    return {};
  });
}

Status GtkShell::hide(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [](ShellWindow* w) -> Status {
    gtk_widget_hide(GTK_WIDGET(w->window));
    return {};
  });
}

Status GtkShell::unminimize(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [](ShellWindow* w) -> Status {
    gtk_window_deiconify(w->window);
    return {};
  });
}

Status GtkShell::set_focus(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [](ShellWindow* w) -> Status {
    gtk_window_present(w->window);
    return {};
  });
}

Status GtkShell::center(std::string_view label) {
  return with_window<Status>(impl_.get(), label,
                             [impl = impl_.get()](ShellWindow* w) { return impl->center(w); });
}

Status GtkShell::set_size(std::string_view label, Size logical) {
  if (!(logical.width >= 1 && logical.height >= 1 && logical.width <= 32768 &&
        logical.height <= 32768)) {
    return make_error(fmt::format("invalid window size {}x{}", logical.width, logical.height));
  }
  return with_window<Status>(impl_.get(), label, [logical](ShellWindow* w) -> Status {
    gtk_window_resize(w->window, static_cast<int>(logical.width + 0.5),
                      static_cast<int>(logical.height + 0.5));
    return {};
  });
}

Status GtkShell::close(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [impl = impl_.get()](ShellWindow* w) -> Status {
    impl->request_close(w);
    return {};
  });
}

Status GtkShell::navigate(std::string_view label, const std::string& url) {
  return with_window<Status>(impl_.get(), label, [url](ShellWindow* w) -> Status {
    webkit_web_view_load_uri(w->view, url.c_str());
    return {};
  });
}

Status GtkShell::eval(std::string_view label, const std::string& script) {
  return with_window<Status>(impl_.get(), label, [script](ShellWindow* w) -> Status {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

// A worker's question is answered from the window's flags: the engine monitor asks every few
// seconds, and a hop to the main thread each time would wake it for nothing.
Result<bool> GtkShell::is_visible(std::string_view label) {
  if (!impl_->is_main()) {
    if (auto flags = impl_->flags_of(label)) return flags->visible.load();
    return make_error(fmt::format("window {} not found", label));
  }
  return with_window<Result<bool>>(impl_.get(), label, [](ShellWindow* w) -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
  });
}

Result<bool> GtkShell::is_minimized(std::string_view label) {
  if (!impl_->is_main()) {
    if (auto flags = impl_->flags_of(label)) return flags->iconified.load();
    return make_error(fmt::format("window {} not found", label));
  }
  return with_window<Result<bool>>(impl_.get(), label, [](ShellWindow* w) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gw == nullptr) return false;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> GtkShell::is_maximized(std::string_view label) {
  return with_window<Result<bool>>(impl_.get(), label, [](ShellWindow* w) -> Result<bool> {
    // GTK reports false until the window manager has maximized a mapped window, so a window
    // restored maximized but not yet shown answers with what was asked of it.
    if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) return w->requested_maximized;
    return static_cast<bool>(gtk_window_is_maximized(w->window));
  });
}

Result<std::optional<MonitorInfo>> GtkShell::current_monitor(std::string_view label) {
  return with_window<Result<std::optional<MonitorInfo>>>(
      impl_.get(), label,
      [impl = impl_.get()](ShellWindow* w) -> Result<std::optional<MonitorInfo>> {
        return impl->monitor_of(w);
      });
}

Result<Size> GtkShell::outer_size(std::string_view label) {
  return with_window<Result<Size>>(impl_.get(), label, [](ShellWindow* w) -> Result<Size> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return Size{static_cast<double>(r.width) * scale, static_cast<double>(r.height) * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    return Size{static_cast<double>(width) * scale, static_cast<double>(height) * scale};
  });
}

Status GtkShell::open_devtools(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [](ShellWindow* w) -> Status {
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(w->view));
    return {};
  });
}

Status GtkShell::emit_all(std::string_view event, const Json& payload) {
  return impl_->call([impl = impl_.get(), event = std::string(event), payload]() -> Status {
    // Events sent while no page listens (the splash page has no script) are reported all the same.
    if (impl->report.enabled()) {
      impl->report.write(Json{{"event", "emitted"}, {"name", event}, {"payload", payload}});
    }
    for (auto& [label, w] : impl->windows) impl->emit(w.get(), event, payload);
    return {};
  });
}

Status GtkShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  return with_window<Status>(
      impl_.get(), label,
      [impl = impl_.get(), event = std::string(event), payload](ShellWindow* w) -> Status {
        impl->emit(w, event, payload);
        return {};
      });
}

bool GtkShell::post(std::function<void()> fn) {
  return impl_->post(std::move(fn));
}

bool GtkShell::is_main_thread() const {
  return impl_->is_main();
}

bool GtkShell::main_loop_waiting() const {
  return impl_->accepting.load() && main_waiting.load();
}

void GtkShell::after_first_load(std::string_view label, std::chrono::milliseconds at_most,
                                std::function<void()> fn) {
  if (!is_main_thread()) {
    (void)post([this, label = std::string(label), at_most, fn = std::move(fn)]() mutable {
      after_first_load(label, at_most, std::move(fn));
    });
    return;
  }
  ShellWindow* w = impl_->find(label);
  if (!w || w->first_load_done) {
    (void)post(std::move(fn));
    return;
  }
  auto wait = std::make_shared<FirstLoadWait>();
  wait->fn = std::move(fn);
  using Held = std::shared_ptr<FirstLoadWait>;
  wait->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, at_most.count())),
      [](gpointer data) -> gboolean {
        const Held& held = *static_cast<Held*>(data);
        held->timer = 0;
        auto run = std::move(held->fn);
        held->fn = nullptr;
        if (run) run();
        return G_SOURCE_REMOVE;
      },
      new Held(wait), [](gpointer data) { delete static_cast<Held*>(data); });
  w->first_load_waits.push_back(std::move(wait));
}

void GtkShell::exit(int code) {
  impl_->exit_code = code;
  // Called from any thread: once the loop is told to quit, the main thread may end run() and
  // destroy this shell, so nothing of it is read after the quit.
  GMainLoop* loop = g_main_loop_ref(impl_->loop);
  // A quit asked for before the loop runs would be lost; this one waits for the loop.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
  g_main_loop_quit(loop);
  g_main_loop_unref(loop);
}

}  // namespace norvu_lib::platform::gtk
