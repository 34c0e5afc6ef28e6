#pragma once
// The IPC bridge's scripts and texts. The handler lives in an isolated script world: pages reach it
// only through DOM events on their own document, and the isolated side adds its frame's origin, so
// a page (or a foreign iframe) cannot claim another origin.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace norvu_lib::platform::gtk::bridge {

inline constexpr const char* kWorld = "norvu-bridge";
inline constexpr const char* kHandler = "norvuIpc";

// The largest message a page may send, in bytes of its JSON text (the command, its arguments and
// the origin). Far above any call of the engine's pages, an HTML text for save_and_open_html
// included; bounded because a message is read on the main thread and its parsed form costs many
// times its size in memory.
inline constexpr std::size_t kMaxMessageBytes = 8 << 20;

// Injected into the isolated world of every frame.
const std::string& isolated_script();
// Injected into the page world of every frame: defines window.norvu (invoke, listen and one frozen
// object per group of the shell's services) and nothing else.
const std::string& page_script();

// Script (for the isolated world) that hands one event to the page's listeners. The payload travels
// as JSON text inside a string literal with every non-ASCII character escaped, so U+2028, quotes
// and "</script>" arrive as they were sent.
std::string dispatch_script(std::string_view event, const Json& payload);

// JSON text of a reply as the isolated script expects it.
std::string reply_ok(const Json& value);
std::string reply_error(std::string_view message);

}  // namespace norvu_lib::platform::gtk::bridge
