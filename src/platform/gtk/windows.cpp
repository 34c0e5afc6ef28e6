// Windows: creation from a definition, registry by label, events, window-state memory and the
// test report's window facts.

#include <fmt/format.h>

#include <cmath>

#include "common/log.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

namespace {

// Saving on every configure event would write the file dozens of times during one drag.
constexpr guint kSaveDebounceMs = 400;
// A resize arrives as a burst of configure events; the report tells the settled size only.
constexpr guint kSettleMs = 150;

// Calls the application's window-event handler, if any, with a fresh event. Only close requests
// pass prevented, to learn whether the handler set prevent_close; with no handler it keeps the
// caller's false.
void fire(ShellWindow* w, WindowEventKind kind, bool* prevented = nullptr) {
  auto& handler = w->impl->options.handlers.window_events;
  if (!handler) return;
  WindowEvent ev{kind};
  handler(w->label, ev);
  if (prevented) *prevented = ev.prevent_close;
}

// A mapped window uses the monitor it is on; otherwise, or if GDK finds none, the primary monitor,
// then the first one, and null on a display with no monitors.
GdkMonitor* monitor_for(ShellWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, gw)) return m;
  }
  if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Alpha is scaled to 0..1 with three decimals: 128 becomes 0.502.
std::string css_colour(const Rgba& c) {
  return fmt::format("rgba({},{},{},{:.3f})", c.r, c.g, c.b, c.a / 255.0);
}

// A close from the window manager. Returning TRUE keeps the window when the handler vetoed;
// otherwise the state is saved while the window still has its size, and returning FALSE lets GTK
// destroy it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  bool prevented = false;
  fire(w, WindowEventKind::CloseRequested, &prevented);
  if (prevented) return TRUE;
  w->impl->save_state(w);
  return FALSE;  // GTK destroys the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->impl->destroy_window(w);
}

// Compares position and size with the last seen values so Moved and Resized fire only on real
// changes. A resize also schedules a debounced save, and either change restarts the settle timer:
// events at 0, 50 and 100 ms give one visibility report at 250 ms.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  const bool resized = width != w->last_w || height != w->last_h;
  const bool moved = x != w->last_x || y != w->last_y;
  w->last_x = x;
  w->last_y = y;
  w->last_w = width;
  w->last_h = height;
  if (resized) {
    fire(w, WindowEventKind::Resized);
    w->impl->schedule_save(w);
  }
  if (moved) fire(w, WindowEventKind::Moved);
  if (resized || moved) {
    if (w->settle_timer) g_source_remove(w->settle_timer);
    w->settle_timer = g_timeout_add(
        kSettleMs,
        [](gpointer d) -> gboolean {
          auto* sw = static_cast<ShellWindow*>(d);
          // Cleared before reporting because returning G_SOURCE_REMOVE ends the source; a stale id
          // would later be passed to g_source_remove.
          sw->settle_timer = 0;
          sw->impl->report_visibility(sw);
          return G_SOURCE_REMOVE;
        },
        w);
  }
  // FALSE lets GTK's own configure handling run as well.
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // Iconified is taken from every event, while maximized is acted on only when it changed.
  w->flags->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    // Kept for save_state, which uses it when the window is not mapped.
    w->requested_maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->impl->schedule_save(w);
  }
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  fire(static_cast<ShellWindow*>(data), WindowEventKind::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  fire(static_cast<ShellWindow*>(data), WindowEventKind::Unfocused);
  return FALSE;
}

// After the default handler, which sets the widget's visible flag.
void on_shown_or_hidden(GtkWidget* widget, gpointer data) {
  static_cast<ShellWindow*>(data)->flags->visible = gtk_widget_get_visible(widget) != FALSE;
}

void on_map(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // save_state ignores a window that was never mapped, so a window never shown leaves the stored
  // size alone.
  w->ever_mapped = true;
  w->impl->report_visibility(w);
}

void on_unmap(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // A hidden window may never close before exit; its last size is kept now.
  if (w->save_timer) {
    g_source_remove(w->save_timer);
    w->save_timer = 0;
  }
  w->impl->save_state(w);
  w->impl->report_visibility(w);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // Each page gets a number of its own, so what an earlier page held is told apart from it.
  if (event == WEBKIT_LOAD_COMMITTED) w->page = ++w->impl->pages;
  // Only a finished load goes on; committed, started and redirected loads stop here after the page
  // number is set.
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The first finished load releases everything that waited for this window's first page; later
  // loads only report.
  if (!w->first_load_done) {
    w->first_load_done = true;
    w->impl->end_first_load_waits(w, true);
  }
  if (!w->impl->report.enabled()) return;
  const char* uri = webkit_web_view_get_uri(view);
  w->impl->report.write(
      Json{{"label", w->label}, {"event", "load-finished"}, {"url", uri ? uri : ""}});
}

}  // namespace

// Wraps RGBA bytes, with alpha and rows of width*4 bytes, in a pixbuf. A zero side, a side above
// 1024 or a buffer not exactly four bytes per pixel gives null; 32x32 needs 4096 bytes.
GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The pixbuf holds its own reference to the bytes, so this one is dropped.
  g_bytes_unref(bytes);
  return pixbuf;
}

// A saved size applies only to labels the filter accepts; with no filter nothing is restored.
std::optional<WindowStateStore::Entry> restored_state(GtkShell::Impl& impl,
                                                      std::string_view label) {
  auto& filter = impl.options.handlers.window_state_filter;
  if (!filter || !filter(label)) return std::nullopt;
  return impl.state_store.get(label);
}

// Rejects an empty or taken label, then builds the content manager, web view, window, size and
// signal handlers, and registers the window in windows and labels before loading the URL and
// showing it.
Status GtkShell::Impl::create_window(const WindowDef& def) {
  if (def.label.empty()) return make_error("a window needs a label");
  if (find(def.label) != nullptr) {
    return make_error(fmt::format("a window labelled {} already exists", def.label));
  }
  auto owned = std::make_unique<ShellWindow>();
  ShellWindow* w = owned.get();
  w->impl = this;
  w->label = def.label;
  w->page = ++pages;
  // Decided once at creation; schedule_save and save_state check only this flag.
  w->remember =
      options.handlers.window_state_filter && options.handlers.window_state_filter(def.label);

  w->bridge = def.bridge;
  // Created first because the view takes it as a construction property and the bridge and drop
  // guard are installed on it beforehand.
  w->ucm = webkit_user_content_manager_new();
  if (w->bridge) install_bridge(w);
  install_drop_guard(w);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", w->ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Page scripts never open windows on their own; links that want one go through the link policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, def.title.c_str());
  gtk_window_set_resizable(w->window, def.resizable);
  if (def.background) {
    const Rgba& c = *def.background;
    // Components arrive as 0..255 and are scaled to 0..1; the same colour also goes to the window
    // through a CSS rule.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = fmt::format("window {{ background-color: {}; }}", css_colour(c));
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider.
    g_object_unref(css);
  }

  // Rounded to whole pixels: 800.6 becomes 801.
  int width = static_cast<int>(std::lround(def.width));
  int height = static_cast<int>(std::lround(def.height));
  // A saved size replaces the definition's size, and a saved maximized state maximizes the window
  // before it is shown.
  if (auto saved = restored_state(*this, def.label)) {
    width = saved->width;
    height = saved->height;
    if (saved->maximized) {
      gtk_window_maximize(w->window);
      w->requested_maximized = true;
    }
  }
  // A side without a minimum gets 1, and the default size is raised to the minimum: width 300 with
  // a minimum of 400 becomes 400.
  if (def.min_width || def.min_height) {
    GdkGeometry geom{};
    geom.min_width = def.min_width ? static_cast<int>(std::lround(*def.min_width)) : 1;
    geom.min_height = def.min_height ? static_cast<int>(std::lround(*def.min_height)) : 1;
    gtk_window_set_geometry_hints(w->window, nullptr, &geom, GDK_HINT_MIN_SIZE);
    width = std::max(width, geom.min_width);
    height = std::max(height, geom.min_height);
  }
  gtk_window_set_default_size(w->window, width, height);
  if (def.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);

  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
  // Connected after the default handler, which updates the visible flag read in
  // on_shown_or_hidden.
  g_signal_connect_after(w->window, "show", G_CALLBACK(on_shown_or_hidden), w);
  g_signal_connect_after(w->window, "hide", G_CALLBACK(on_shown_or_hidden), w);
  g_signal_connect(w->window, "map", G_CALLBACK(on_map), w);
  g_signal_connect(w->window, "unmap", G_CALLBACK(on_unmap), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  connect_link_policy(w);
  connect_page_services(w);

  // windows owns the ShellWindow; labels maps each label to the window's flags under labels_mu, so
  // it can be read off the main thread.
  windows.emplace(def.label, std::move(owned));
  {
    std::lock_guard<std::mutex> lock(labels_mu);
    labels.emplace(def.label, w->flags);
  }
  report.write(Json{{"label", def.label}, {"event", "created"}});

  if (!def.url.empty()) webkit_web_view_load_uri(w->view, def.url.c_str());
  if (def.visible) {
    gtk_widget_show(GTK_WIDGET(w->window));
    if (def.focus) gtk_window_present(w->window);
  }
  return {};
}

// The list is swapped out so each wait is handled once and the window's list is left empty. Each
// wait's timer is removed and its function taken; with run set, the function is posted to run
// later rather than called here.
void GtkShell::Impl::end_first_load_waits(ShellWindow* w, bool run) {
  std::vector<std::shared_ptr<FirstLoadWait>> waits;
  waits.swap(w->first_load_waits);
  for (auto& wait : waits) {
    if (wait->timer) g_source_remove(wait->timer);
    wait->timer = 0;
    auto fn = std::move(wait->fn);
    wait->fn = nullptr;
    if (run && fn) (void)post(std::move(fn));
  }
}

// Release waits, stop the timers and disconnect every handler that holds w, report and fire
// Destroyed, then drop the label and finally the ShellWindow itself, after which w must not be
// used.
void GtkShell::Impl::destroy_window(ShellWindow* w) {
  // A window that goes before its first page has loaded no longer holds back what waited for it.
  end_first_load_waits(w, true);
  if (w->save_timer) g_source_remove(w->save_timer);
  if (w->settle_timer) g_source_remove(w->settle_timer);
  w->save_timer = w->settle_timer = 0;
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  // Copied because erasing from windows frees w and its label while find and erase still use the
  // name.
  const std::string label = w->label;
  report.write(Json{{"label", label}, {"event", "closed"}});
  fire(w, WindowEventKind::Destroyed);
  g_object_unref(w->ucm);
  {
    std::lock_guard<std::mutex> lock(labels_mu);
    labels.erase(label);
  }
  windows.erase(windows.find(label));
}

// Same veto and save as on_delete; gtk_widget_destroy then reaches on_destroy and destroy_window,
// so w is freed when this returns true.
bool GtkShell::Impl::request_close(ShellWindow* w) {
  bool prevented = false;
  fire(w, WindowEventKind::CloseRequested, &prevented);
  if (prevented) return false;
  save_state(w);
  gtk_widget_destroy(GTK_WIDGET(w->window));
  return true;
}

// Debounce: each call restarts the 400 ms timer, so resize events every 16 ms during a drag end in
// one save 400 ms after the last.
void GtkShell::Impl::schedule_save(ShellWindow* w) {
  if (!w->remember) return;
  if (w->save_timer) g_source_remove(w->save_timer);
  w->save_timer = g_timeout_add(
      kSaveDebounceMs,
      [](gpointer d) -> gboolean {
        auto* sw = static_cast<ShellWindow*>(d);
        sw->save_timer = 0;
        sw->impl->save_state(sw);
        return G_SOURCE_REMOVE;
      },
      w);
}

// Saves only for remembered windows that were mapped at least once, and writes the file only when
// size or maximized state changed.
void GtkShell::Impl::save_state(ShellWindow* w) {
  if (!w->remember || !w->ever_mapped) return;
  WindowStateStore::Entry entry;
  auto previous = state_store.get(w->label);
  // A mapped window is asked directly; an unmapped one uses the state last seen in a window-state
  // event.
  const bool maximized = gtk_widget_get_mapped(GTK_WIDGET(w->window))
                             ? static_cast<bool>(gtk_window_is_maximized(w->window))
                             : w->requested_maximized;
  // With no earlier entry, a maximized window stores its current size.
  if (maximized && previous) {
    // The maximized size says nothing about the size to come back to.
    entry.width = previous->width;
    entry.height = previous->height;
  } else {
    gtk_window_get_size(w->window, &entry.width, &entry.height);
  }
  entry.maximized = maximized;
  if (previous && previous->width == entry.width && previous->height == entry.height &&
      previous->maximized == entry.maximized) {
    return;
  }
  Status st = state_store.put(w->label, entry);
  if (!st) log::warn(log::kLib, "window state not saved: {}", st.error());
}

// Writes position, inner size and the monitor's work area; with no monitor the work area is
// reported as 0x0.
void GtkShell::Impl::report_visibility(ShellWindow* w) {
  if (!report.enabled()) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w->window, &x, &y);
  gtk_window_get_size(w->window, &width, &height);
  GdkRectangle work{0, 0, 0, 0};
  if (GdkMonitor* m = monitor_for(w)) gdk_monitor_get_workarea(m, &work);
  report.write(Json{{"label", w->label},
                    {"event", "visibility"},
                    {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)))},
                    {"x", x},
                    {"y", y},
                    {"width", width},
                    {"height", height},
                    {"work_width", work.width},
                    {"work_height", work.height}});
}

// A mapped window is centred with its frame extents, decorations included; an unmapped one with
// its inner size. A 1920x1080 work area at 0,0 and an 800x600 frame give a move to 560,240.
Status GtkShell::Impl::center(ShellWindow* w) {
  GdkMonitor* m = monitor_for(w);
  if (m == nullptr) return make_error("the window is on no monitor");
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  int outer_w = 0, outer_h = 0;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    outer_w = frame.width;
    outer_h = frame.height;
  } else {
    gtk_window_get_size(w->window, &outer_w, &outer_h);
  }
  gtk_window_move(w->window, work.x + (work.width - outer_w) / 2,
                  work.y + (work.height - outer_h) / 2);
  return {};
}

std::optional<MonitorInfo> GtkShell::Impl::monitor_of(ShellWindow* w) {
  GdkMonitor* m = monitor_for(w);
  if (m == nullptr) return std::nullopt;
  GdkRectangle work;
  gdk_monitor_get_workarea(m, &work);
  const double scale = gdk_monitor_get_scale_factor(m);
  // Work area in logical pixels times the scale: 1280x720 at scale 2 gives 2560x1440.
  return MonitorInfo{work.width * scale, work.height * scale, scale};
}

}  // namespace norvu_lib::platform::gtk
