#include "platform/gtk/display_quirks.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string_view>

namespace norvu_lib::platform::gtk {

namespace {

// GTK takes a Wayland display first unless GDK_BACKEND puts X11 first.
bool uses_x11() {
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend != nullptr && std::string_view(backend).starts_with("x11")) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return false;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace

DisplayConnection::~DisplayConnection() {
  if (display != nullptr) XCloseDisplay(static_cast<Display*>(display));
}

std::unique_ptr<DisplayConnection> apply_display_quirks() {
  // WebKit's DMA-BUF renderer hands the page's frames to the window as GPU buffers. An X server
  // without DRI3 (Xvfb, Xvnc, Xephyr and other virtual displays) cannot take them, and every page
  // stays blank. There the renderer is switched off, unless the user chose either way already.
  auto connection = std::make_unique<DisplayConnection>();
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr || !uses_x11()) return connection;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return connection;  // GTK's own start says why
  connection->display = display;
  int opcode = 0, event = 0, error = 0;
  const bool dri3 = XQueryExtension(display, "DRI3", &opcode, &event, &error) != 0;
  if (!dri3) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  return connection;
}

}  // namespace norvu_lib::platform::gtk
