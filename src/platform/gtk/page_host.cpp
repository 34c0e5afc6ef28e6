// What the page services ask of the shell besides the plain window operations: window, web view
// and monitor facts, the web inspector, popup menus, file pickers and picture decoding.

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "common/text.h"
#include "platform/gtk/shell_impl.h"

namespace norvu_lib::platform::gtk {

// Reads the version of the WebKit library loaded at run time, not the headers the code was built
// against, as "major.minor.micro".
std::string web_engine_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

namespace {

// Turns a monitor's logical GDK rectangles into physical pixels by multiplying by its integer
// scale factor. For example, a 1920x1080 geometry at scale 2 gives a size of 3840x2160, and the
// work area is scaled the same way.
MonitorFacts facts_of(GdkMonitor* m, int index) {
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  const double scale = gdk_monitor_get_scale_factor(m);
  MonitorFacts f;
  const char* model = gdk_monitor_get_model(m);
  // An unknown or empty model name falls back to the monitor's index, so the first monitor without
  // a model becomes "monitor-0".
  f.name = model && *model ? model : fmt::format("monitor-{}", index);
  f.position = {geometry.x * scale, geometry.y * scale};
  f.size = {geometry.width * scale, geometry.height * scale};
  f.scale_factor = scale;
  f.work_position = {work.x * scale, work.y * scale};
  f.work_size = {work.width * scale, work.height * scale};
  return f;
}

// Finds the monitor's position in the display's list by pointer comparison. A monitor that is not
// in the list yields 0, so it shares the name of the first monitor.
int index_of(GdkDisplay* display, GdkMonitor* m) {
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == m) return i;
  }
  return 0;
}

// Null when the display has no default seat; callers treat that as having no pointer.
GdkDevice* pointer_of(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// The web view's top-left corner in its window's coordinates (logical pixels).
void view_offset(ShellWindow* w, int* x, int* y) {
  *x = 0;
  *y = 0;
  // GTK stores nothing when the two widgets are not realized or share no ancestor, so the zeros
  // set above remain as the offset.
  gtk_widget_translate_coordinates(GTK_WIDGET(w->view), GTK_WIDGET(w->window), 0, 0, x, y);
}

}  // namespace

// All geometry is reported in physical pixels, which are logical GTK values times the window's
// scale factor. A window that is on screen is measured from its GdkWindow; one that is not yet
// mapped is measured from the size and position its GtkWindow will request.
Result<WindowFacts> GtkShell::window_facts(std::string_view label) {
  return with_window<Result<WindowFacts>>(impl_.get(), label, [](ShellWindow* w) {
    WindowFacts f;
    GtkWidget* widget = GTK_WIDGET(w->window);
    const double scale = gtk_widget_get_scale_factor(widget);
    f.scale_factor = scale;
    GdkWindow* gw = gtk_widget_get_window(widget);
    // Frame extents and origin are only meaningful once the window is mapped, so every screen
    // query below is gated on this.
    const bool mapped = gw != nullptr && gtk_widget_get_mapped(widget);
    int dx = 0, dy = 0;
    view_offset(w, &dx, &dy);
    GtkAllocation view;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &view);
    if (mapped) {
      GdkRectangle frame;
      // The frame extents include the window manager's decorations, which makes this the outer
      // rectangle.
      gdk_window_get_frame_extents(gw, &frame);
      f.outer_position = {frame.x * scale, frame.y * scale};
      f.outer_size = {frame.width * scale, frame.height * scale};
      int ox = 0, oy = 0;
      gdk_window_get_origin(gw, &ox, &oy);
      // The inner rectangle is the web view itself: the window's screen origin plus the view's
      // offset inside it. For example, origin (100,50), offset (0,37) and scale 2 give (200,174).
      f.inner_position = {(ox + dx) * scale, (oy + dy) * scale};
      f.inner_size = {view.width * scale, view.height * scale};
    } else {
      // Not on the screen: what the window will have when it is shown.
      int x = 0, y = 0, width = 0, height = 0;
      // With nothing on screen yet, outer and inner are taken as the same rectangle.
      gtk_window_get_position(w->window, &x, &y);
      gtk_window_get_size(w->window, &width, &height);
      f.outer_position = {x * scale, y * scale};
      f.inner_position = f.outer_position;
      f.outer_size = {width * scale, height * scale};
      f.inner_size = f.outer_size;
    }
    // Without a GdkWindow there is no state, so minimized and fullscreen both read false.
    const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    // Before mapping, the window manager has not reported any state, so the last maximize request
    // kept in requested_maximized answers instead.
    f.maximized =
        mapped ? static_cast<bool>(gtk_window_is_maximized(w->window)) : w->requested_maximized;
    f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    f.visible = gtk_widget_get_visible(widget);
    f.focused = gtk_window_is_active(w->window);
    f.decorated = gtk_window_get_decorated(w->window);
    f.resizable = gtk_window_get_resizable(w->window);
    const char* title = gtk_window_get_title(w->window);
    f.title = title ? title : "";
    return Result<WindowFacts>(f);
  });
}

// A window that has never been realized has no GdkWindow and so no monitor. That case answers an
// empty optional rather than an error.
Result<std::optional<MonitorFacts>> GtkShell::window_monitor(std::string_view label) {
  using R = Result<std::optional<MonitorFacts>>;
  return with_window<R>(impl_.get(), label, [](ShellWindow* w) -> R {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    // GDK picks the monitor holding the largest part of the window.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (m == nullptr) return std::optional<MonitorFacts>();
    return std::optional<MonitorFacts>(facts_of(m, index_of(display, m)));
  });
}

// An error only when there is no display at all. An empty optional when the display has no
// monitors.
Result<std::optional<MonitorFacts>> GtkShell::primary_monitor() {
  using R = Result<std::optional<MonitorFacts>>;
  return impl_->call([]() -> R {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return make_error("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // X servers without RandR outputs name no primary monitor; the first one stands in.
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) {
      m = gdk_display_get_monitor(display, 0);
    }
    if (m == nullptr) return std::optional<MonitorFacts>();
    return std::optional<MonitorFacts>(facts_of(m, index_of(display, m)));
  });
}

// Each monitor is named by its index in this same order, so a monitor without a model gets the
// same fallback name here as in the other queries.
Result<std::vector<MonitorFacts>> GtkShell::monitors() {
  using R = Result<std::vector<MonitorFacts>>;
  return impl_->call([]() -> R {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return make_error("no display");
    std::vector<MonitorFacts> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) out.push_back(facts_of(gdk_display_get_monitor(display, i), i));
    return out;
  });
}

// GDK gives the pointer in logical screen coordinates. The point is scaled by the monitor under
// it, so it matches the physical units of the monitor and window facts.
Result<Point> GtkShell::cursor_position() {
  return impl_->call([]() -> Result<Point> {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = display ? pointer_of(display) : nullptr;
    if (pointer == nullptr) return make_error("no pointer");
    int x = 0, y = 0;
    // The null screen argument skips asking which screen the pointer is on; only the coordinates
    // are used.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    // A point outside every monitor keeps scale 1 and stays in logical pixels.
    const double scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Point{x * scale, y * scale};
  });
}

// Dark is true when the application-level preference is set, or when the theme name ends in
// "-dark" or ":dark" in any case. For example, "Adwaita-Dark" becomes "adwaita-dark" and matches.
Result<bool> GtkShell::prefers_dark() {
  return impl_->call([]() -> Result<bool> {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                 nullptr);
    // g_object_get hands back an owned copy of the theme name, which is freed right after it has
    // been copied into name.
    const std::string name = ascii_lower(theme ? theme : "");
    g_free(theme);
    // The length test keeps compare from starting before the first character; a name of four
    // characters or fewer never counts as dark.
    const bool dark_theme = name.size() >= 5 && (name.compare(name.size() - 5, 5, "-dark") == 0 ||
                                                 name.compare(name.size() - 5, 5, ":dark") == 0);
    return dark || dark_theme;
  });
}

// Flips maximization, judging the current state the same way window_facts does, so the two agree
// before and after mapping.
Status GtkShell::toggle_maximize(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [](ShellWindow* w) -> Status {
    // An unmapped window has no reported state, so the last request decides. Calling this twice
    // before the window is shown maximizes and then unmaximizes.
    const bool maximized = gtk_widget_get_mapped(GTK_WIDGET(w->window))
                               ? static_cast<bool>(gtk_window_is_maximized(w->window))
                               : w->requested_maximized;
    if (maximized) {
      gtk_window_unmaximize(w->window);
    } else {
      gtk_window_maximize(w->window);
    }
    // Recorded in every case, so a later query made before mapping sees the new request.
    w->requested_maximized = !maximized;
    return {};
  });
}

// The view's rectangle relative to its own window, not to the screen, in physical pixels.
Result<WebViewBounds> GtkShell::webview_bounds(std::string_view label) {
  return with_window<Result<WebViewBounds>>(impl_.get(), label, [](ShellWindow* w) {
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    int dx = 0, dy = 0;
    view_offset(w, &dx, &dy);
    GtkAllocation view;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &view);
    return Result<WebViewBounds>(
        WebViewBounds{{dx * scale, dy * scale}, {view.width * scale, view.height * scale}});
  });
}

// An inspector that owns a web view is open, whether docked or detached, so that case closes it
// and any other case opens it.
Status GtkShell::toggle_inspector(std::string_view label) {
  return with_window<Status>(impl_.get(), label, [](ShellWindow* w) -> Status {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
      return {};
    }
    // WebKit shows the inspector only with developer extras enabled. They are switched on just
    // before the first show and left on afterwards.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w->view), TRUE);
    webkit_web_inspector_show(inspector);
    return {};
  });
}

// --- popup menus ---

namespace {

using MenuAnswer = std::function<void(Result<std::optional<std::string>>)>;

// One shown menu: the chosen id, and the answer that is given once the menu has gone.
struct ShownMenu {
  // Called once with the chosen id, with no id when the menu was dismissed, or with an error.
  MenuAnswer answer;
  std::optional<std::string> chosen;
  GtkWidget* menu = nullptr;
  // Both the idle end and the destroy handler call finish; this flag keeps the answer to a single
  // call.
  bool answered = false;

  void finish(Result<std::optional<std::string>> result) {
    if (answered) return;
    answered = true;
    answer(std::move(result));
  }
};

// Builds the menu recursively. Every level shares one ShownMenu, so an item chosen deep in a
// submenu sets the same chosen id.
GtkWidget* build_menu(const std::vector<MenuEntry>& entries, ShownMenu* shown) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& e : entries) {
    GtkWidget* item = nullptr;
    if (e.separator) {
      item = gtk_separator_menu_item_new();
    } else if (e.checked) {
      item = gtk_check_menu_item_new_with_label(e.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *e.checked);
    } else {
      item = gtk_menu_item_new_with_label(e.text.c_str());
    }
    // Separators carry no sensitivity, id or handler.
    if (!e.separator) {
      gtk_widget_set_sensitive(item, e.enabled);
      if (!e.items.empty()) {
        // An item with a submenu only opens it; only leaves carry an id and report activation.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.items, shown));
      } else {
        // The id is copied onto the item and freed with it, so the entries vector need not outlive
        // the menu.
        g_object_set_data_full(G_OBJECT(item), "norvu-id", g_strdup(e.id.c_str()), g_free);
        // Activation only records the id; the answer is given later by end_menu or by the destroy
        // handler.
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                           static_cast<ShownMenu*>(data)->chosen = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(mi), "norvu-id"));
                         }),
                         shown);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Runs on the loop's turn after the menu went; the menu may be destroyed meanwhile (its window
// closed), which answers by itself.
gboolean end_menu(gpointer data) {
  // The reference taken when the menu was deactivated keeps this pointer valid even if the menu
  // was destroyed meanwhile.
  auto* menu = static_cast<GtkWidget*>(data);
  // The destroy handler clears this data, so a null value means the menu was already answered and
  // freed.
  if (auto* shown = static_cast<ShownMenu*>(g_object_get_data(G_OBJECT(menu), "norvu-shown"))) {
    shown->finish(shown->chosen);
    gtk_widget_destroy(menu);
  }
  // Releases the reference taken when the idle was queued.
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

}  // namespace

// Shows a popup menu at the pointer over the window's web view and answers asynchronously on the
// main thread.
void GtkShell::popup(std::string_view label, const std::vector<MenuEntry>& entries,
                     std::function<void(Result<std::optional<std::string>>)> on_chosen) {
  // Shared so that both the posted closure and the failed-post path below can reach the one
  // callback.
  auto answer = std::make_shared<MenuAnswer>(std::move(on_chosen));
  // The label and entries are copied into the closure because it runs later, after the caller's
  // arguments may be gone.
  const bool posted =
      impl_->post([impl = impl_.get(), label = std::string(label), entries, answer] {
        ShellWindow* w = impl->find(label);
        if (w == nullptr) {
          (*answer)(make_error(fmt::format("window {} not found", label)));
          return;
        }
        // The view's GdkWindow is both the anchor for the menu and the frame of reference for the
        // pointer position.
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->view));
        if (gw == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
          (*answer)(make_error(fmt::format("window {} is not shown", label)));
          return;
        }
        // Owned by the menu from here on: its destroy handler deletes the record.
        auto* shown = new ShownMenu{*answer};
        shown->menu = build_menu(entries, shown);
        gtk_menu_attach_to_widget(GTK_MENU(shown->menu), GTK_WIDGET(w->view), nullptr);
        // The menu goes (deactivate) before the chosen item activates, so the answer waits for the
        // loop's next turn.
        g_object_set_data(G_OBJECT(shown->menu), "norvu-shown", shown);
        // The menu goes (deactivate) before the chosen item activates, so the answer waits for the
        // loop's next turn.
        g_signal_connect(shown->menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* menu, gpointer) {
                           // activate is emitted after deactivate, so the answer is deferred to an
                           // idle callback, by which time chosen holds the picked id.
                           g_idle_add(end_menu, g_object_ref(menu));
                         }),
                         nullptr);
        // Destroy always answers, with the id if one was chosen, and then frees the record. This
        // covers a menu that goes away with its window.
        g_signal_connect(shown->menu, "destroy", G_CALLBACK(+[](GtkWidget* menu, gpointer data) {
                           g_object_set_data(G_OBJECT(menu), "norvu-shown", nullptr);
                           auto* s = static_cast<ShownMenu*>(data);
                           s->finish(s->chosen);
                           delete s;
                         }),
                         shown);
        int x = 0, y = 0;
        // Without a pointer the menu opens at the view's top-left corner, (0,0).
        if (GdkDevice* pointer = pointer_of(gdk_window_get_display(gw))) {
          gdk_window_get_device_position(gw, pointer, &x, &y, nullptr);
        }
        // A 1x1 rectangle with north-west gravity on both sides puts the menu's top-left corner at
        // the pointer.
        const GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(shown->menu), gw, &at, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
        // The menu stays hidden when the popup fails. That case answers an error first, so the
        // destroy it then triggers adds no second answer.
        if (!gtk_widget_get_visible(shown->menu)) {
          shown->finish(make_error("the menu could not be shown"));
          gtk_widget_destroy(shown->menu);
        }
      });
  // A closure that was never posted never runs, so the answer is given here with an error.
  if (!posted) (*answer)(make_error("the event loop has ended"));
}

// --- file pickers ---

namespace {

using FilesAnswer = std::function<void(std::optional<std::vector<std::string>>)>;

// "*.png" that also takes "*.PNG": GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
  // Letters become bracket classes and wildcard characters are escaped. For example, "mp3" gives
  // "*.[mM][pP]3" and "a*" gives "*.[aA]\*".
  std::string pattern = "*.";
  for (char c : extension) {
    // Only characters with two distinct cases are letters here; digits and symbols compare equal
    // and fall through.
    if (ascii_lower(c) != ascii_upper(c)) {
      pattern += '[';
      pattern += ascii_lower(c);
      pattern += ascii_upper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Guards a file-picker answer so that the response and destroy handlers together answer once.
struct Picker {
  FilesAnswer answer;
  bool answered = false;
  void finish(std::optional<std::vector<std::string>> chosen) {
    if (answered) return;
    answered = true;
    answer(std::move(chosen));
  }
};

}  // namespace

// Opens a non-modal-to-the-loop file chooser on the main thread. The answer is the chosen paths,
// or an empty optional when the chooser is cancelled, closed, or never shown.
void GtkShell::pick_files(const FileDialog& dialog,
                          std::function<void(std::optional<std::vector<std::string>>)> on_answer) {
  auto answer = std::make_shared<FilesAnswer>(std::move(on_answer));
  // The dialog is captured by value, since the closure runs later on the main thread.
  const bool posted = impl_->post([impl = impl_.get(), dialog, answer] {
    ShellWindow* w = impl->find(dialog.parent);
    const bool save = dialog.mode == FileDialog::Mode::Save;
    // Save takes precedence over directory, so a save dialog never selects folders.
    const GtkFileChooserAction action = save               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A missing parent window is not an error: the chooser then opens without a parent.
    const std::string title = dialog.title.empty() ? impl->options.product_name : dialog.title;
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        title.c_str(), w ? w->window : nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(chooser), TRUE);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    // Multiple selection is never enabled for a save dialog, even when it was requested.
    gtk_file_chooser_set_select_multiple(fc, !save && dialog.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    for (const FileFilter& f : dialog.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
    // The start location depends on what default_path is: a directory opens there; for save, the
    // parent folder and the file name are filled in; for open, an existing file is preselected.
    if (!dialog.default_path.empty()) {
      const std::filesystem::path start(dialog.default_path);
      // The error_code overloads turn filesystem failures into false instead of exceptions, so a
      // bad path only loses the start location.
      std::error_code ec;
      if (std::filesystem::is_directory(start, ec)) {
        gtk_file_chooser_set_current_folder(fc, start.c_str());
      } else if (save) {
        // A bare name such as "out.txt" has no parent, so only the name is set and GTK's default
        // folder is kept.
        if (start.has_parent_path()) {
          gtk_file_chooser_set_current_folder(fc, start.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(fc, start.filename().c_str());
      } else if (std::filesystem::exists(start, ec)) {
        gtk_file_chooser_set_filename(fc, start.c_str());
      }
    }
    // Freed by the chooser's destroy handler.
    auto* picker = new Picker{*answer};
    // Answered through its signals, never a nested loop: the main loop runs on while it is open.
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Picker*>(data);
                       std::optional<std::vector<std::string>> chosen;
                       // Any response other than accept, including closing the window, answers an
                       // empty optional.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         chosen.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           chosen->emplace_back(static_cast<const char*>(f->data));
                         }
                         g_slist_free_full(files, g_free);
                       }
                       p->finish(std::move(chosen));
                       // Destroying the dialog fires the destroy handler, whose finish does
                       // nothing here because the answer was already given; it then frees the
                       // picker.
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     picker);
    // A picker that goes with its window answers as cancelled.
    g_signal_connect(chooser, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       // Reached without a response when the parent's destruction takes the
                       // chooser with it, so this path answers as cancelled.
                       auto* p = static_cast<Picker*>(data);
                       p->finish(std::nullopt);
                       delete p;
                     }),
                     picker);
    gtk_window_present(GTK_WINDOW(chooser));
  });
  // The closure never ran, so the answer is given here as cancelled.
  if (!posted) (*answer)(std::nullopt);
}

// --- pictures ---

Result<Icon> GtkShell::decode_image(std::string_view bytes, uint64_t max_pixels) {
  // Decodes with a GdkPixbuf loader into tightly packed RGBA rows, refusing pictures above
  // max_pixels before their pixels are allocated. The check's fields are filled by the
  // size-prepared handler while the data is written or the loader is closed.
  struct Check {
    uint64_t max_pixels;
    bool too_large = false;
    int width = 0, height = 0;
  } check{max_pixels};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Refused before the pixels are made: a small file may declare a huge picture.
  g_signal_connect(
      loader, "size-prepared",
      G_CALLBACK(+[](GdkPixbufLoader* l, gint width, gint height, gpointer data) {
        auto* c = static_cast<Check*>(data);
        c->width = width;
        c->height = height;
        // The product is taken in 64 bits so large sides cannot overflow. For example, 20000x20000
        // is 400000000, which exceeds a limit of 100000000 and is refused.
        if (width <= 0 || height <= 0 ||
            static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > c->max_pixels) {
          c->too_large = true;
          // Shrinking the target to 1x1 makes the loader decode into a tiny buffer instead of the
          // declared one; the result is discarded below.
          gdk_pixbuf_loader_set_size(l, 1, 1);
        }
      }),
      &check);
  GError* error = nullptr;
  // The whole buffer is given in one write; an unknown format fails here or at close.
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // Close is called even after a failed write so the loader ends properly. A GError may be set
  // only once, so close gets no error slot when write already filled it.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  auto fail = [&](std::string message) -> Result<Icon> {
    if (error) g_error_free(error);
    g_object_unref(loader);
    return make_error(std::move(message));
  };
  // Tested first, because the shrunken 1x1 decode may itself succeed.
  if (check.too_large) {
    return fail(fmt::format("the picture is {}x{}, more than the limit of {} pixels", check.width,
                            check.height, max_pixels));
  }
  if (!written || !closed) {
    return fail(
        fmt::format("the picture cannot be read: {}", error ? error->message : "unknown format"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) return fail("the picture cannot be read: no image");
  // Returns a new RGBA copy with an alpha channel, so the loader and its pixbuf can be released at
  // once.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (rgba == nullptr) return make_error("the picture cannot be read: out of memory");
  Icon icon;
  icon.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  icon.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  // Rows may carry padding beyond width*4 bytes, so they are copied one by one into the packed
  // buffer.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (uint32_t row = 0; row < icon.height; ++row) {
    std::copy_n(pixels + static_cast<std::size_t>(row) * stride, icon.width * 4,
                icon.rgba.data() + static_cast<std::size_t>(row) * icon.width * 4);
  }
  g_object_unref(rgba);
  return icon;
}

}  // namespace norvu_lib::platform::gtk
