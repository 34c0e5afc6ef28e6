#pragma once
// The WebKitGTK the shell needs, in one place: every source of the shell includes WebKit through
// this header. 2.40 brought what the bridge stands on: script messages answered through a reply
// (register_script_message_handler_with_reply, webkit_script_message_reply_*) and
// webkit_web_view_evaluate_javascript. CMakeLists.txt asks pkg-config for the same version.
#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the shell needs WebKitGTK (webkit2gtk-4.1) 2.40 or later"
#endif
