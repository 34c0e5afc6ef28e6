#pragma once

#include <memory>

namespace norvu_lib::platform::gtk {

// The connection a display check opened; closing it is left to the caller.
struct DisplayConnection {
  void* display = nullptr;  // an Xlib Display
  DisplayConnection() = default;
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  ~DisplayConnection();
};

// Works around what the display at hand is known to get wrong. Call before GTK or WebKit start
// a thread: it may set a variable of the process's environment. Keep the connection it returns
// until GTK holds its own: an X server whose last client leaves resets itself, and a connection
// made during that reset fails (a virtual display with no other client does exactly this).
std::unique_ptr<DisplayConnection> apply_display_quirks();

}  // namespace norvu_lib::platform::gtk
