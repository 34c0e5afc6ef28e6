#pragma once
// The IPC bridge's scripts and texts. The handler lives in an isolated script world: pages reach it
// only through DOM events on their own document, and the isolated side adds its frame's origin, so
// a page (or a foreign iframe) cannot claim another origin.

#include <string>
#include <string_view>

#include "common/json.h"

namespace norvu_lib::platform::gtk::bridge {

inline constexpr const char* kWorld = "norvu-bridge";
inline constexpr const char* kHandler = "norvuIpc";

// Injected into the isolated world of every frame.
const std::string& isolated_script();
// Injected into the page world of every frame: defines window.norvu and nothing else.
const std::string& page_script();

// Script (for the isolated world) that hands one event to the page's listeners. The payload travels
// as JSON text inside a string literal with every non-ASCII character escaped, so U+2028, quotes
// and "</script>" arrive as they were sent.
std::string dispatch_script(std::string_view event, const Json& payload);

// JSON text of a reply as the isolated script expects it.
std::string reply_ok(const Json& value);
std::string reply_error(std::string_view message);

}  // namespace norvu_lib::platform::gtk::bridge
