#pragma once
// The IPC bridge's scripts and texts. The handler lives in an isolated script world: pages reach it
// only through DOM events on their own document, and the isolated side adds its frame's origin, so
// a page (or a foreign iframe) cannot claim another origin. A message is an array: the frame's
// origin and the command's name beside the body (the JSON text of the arguments), so that a call
// is checked before any of what the page wrote is parsed. An array, not an object with named
// fields: the UI process rebuilds each message in a JavaScript context of its own, and an object's
// property layout there made garbage on every call of an idle page.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace norvu_lib::platform::gtk::bridge {

inline constexpr const char* kWorld = "norvu-bridge";
inline constexpr const char* kHandler = "norvuIpc";

// The largest body a page may send, in bytes of its JSON text (the command's arguments). Room for
// an HTML report with its pictures inline (save_and_open_html); bounded because its parsed form
// costs many times its size in memory.
inline constexpr std::size_t kMaxMessageBytes = 64 << 20;
// Bodies larger than this are parsed on a worker: parsing one of the largest takes the main thread
// long enough to stall every window.
inline constexpr std::size_t kParseOnMainBytes = 1 << 20;
// Calls of one frame that may wait for their replies at once; the next ones are refused.
inline constexpr int kMaxCallsInFlight = 64;

// Injected into the isolated world of every frame.
const std::string& isolated_script();
// Injected into the page world of every frame: defines window.norvu (invoke, listen and one frozen
// object per group of the shell's services) and nothing else.
const std::string& page_script();

// Script (for the isolated world) that hands one event to the page's listeners. The payload travels
// as JSON text inside a string literal with every non-ASCII character escaped, so U+2028, quotes
// and "</script>" arrive as they were sent.
std::string dispatch_script(std::string_view event, const Json& payload);

// JSON text of a reply as the isolated script expects it. A successful reply whose value is null
// has none: it goes back as JavaScript's null (see reply_text).
std::string reply_ok(const Json& value);
std::string reply_error(std::string_view message);
// The text a command's result goes back as; none for a success with the value null.
std::optional<std::string> reply_text(const Result<Json>& result);

}  // namespace norvu_lib::platform::gtk::bridge
