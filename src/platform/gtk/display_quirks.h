#pragma once

namespace norvu_lib::platform::gtk {

// Works around what the display at hand is known to get wrong. Call before GTK or WebKit start
// a thread: it may set a variable of the process's environment.
void apply_display_quirks();

}  // namespace norvu_lib::platform::gtk
