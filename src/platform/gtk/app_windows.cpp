// What app windows need of a window besides the rest: a title and an icon given later, and the
// X11 identity (WM_CLASS) that their launchers name them by.

#include <fmt/format.h>
#include <gdk/gdk.h>

#include <memory>

#include "platform/gtk/shell_impl.h"
#include "platform/pixbuf/icon_loader.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names a type Status by a macro; ours is the result type.
#undef Status
#endif

namespace norvu_lib::platform::gtk {

namespace {
// A window icon needs no more than this; a larger picture is scaled down as it is decoded.
constexpr int kWindowIconEdge = 256;
}  // namespace

Status GtkShell::set_title(std::string_view label, const std::string& title) {
  return with_window<Status>(impl_.get(), label, [title](ShellWindow* w) -> Status {
    gtk_window_set_title(w->window, title.c_str());
    w->impl->report.write(Json{{"label", w->label}, {"event", "title"}, {"title", title}});
    return {};
  });
}

Status GtkShell::set_icon(std::string_view label, const std::string& image) {
  // Decoded on the calling thread (a worker, for app windows), bounded before decoding: only the
  // finished picture goes to the main thread.
  posix::LoadedIcon icon = posix::decode_icon(image, kWindowIconEdge);
  if (!icon.pixbuf) return make_error(icon.refused.empty() ? icon.error : icon.refused);
  auto pixbuf = std::make_shared<posix::Pixbuf>(std::move(icon.pixbuf));
  return with_window<Status>(impl_.get(), label, [pixbuf](ShellWindow* w) -> Status {
    gtk_window_set_icon(w->window, pixbuf->get());
    return {};
  });
}

bool GtkShell::has_native_window(std::string_view label) {
  auto answer = with_window<Result<bool>>(impl_.get(), label, [](ShellWindow* w) -> Result<bool> {
#ifdef GDK_WINDOWING_X11
    return static_cast<bool>(GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(w->window))));
#else
    (void)w;
    return false;
#endif
  });
  return answer.value_or(false);
}

Status GtkShell::set_app_id(std::string_view label, const std::string& app_id) {
  return with_window<Status>(impl_.get(), label, [app_id](ShellWindow* w) -> Status {
    // The class goes to the X server when the window is realized, and window managers read it
    // when it is mapped; later it would change nothing anyone sees.
    if (gtk_widget_get_realized(GTK_WIDGET(w->window))) {
      return make_error(fmt::format("the window {} is already realized", w->label));
    }
    // Deprecated since GTK 3.22, which wants one class per program; to a desktop each app window
    // is a program of its own, and X11 has no other way to say so. A GTK 4 port needs another
    // road (it has no X11 class per window at all).
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(w->window, app_id.c_str(), app_id.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {};
  });
}

}  // namespace norvu_lib::platform::gtk
