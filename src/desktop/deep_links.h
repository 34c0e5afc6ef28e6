#pragma once
// Deep links: every norvu:// link, whether a first start was launched with it, a later start
// handed it over or the URL scheme service heard it, ends in one intake. App links
// (norvu://app/<id>) open their app's window; the others wait in pending_deep_links for the pages
// of the main window, which the event "deep-link" tells.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/app_links.h"
#include "common/json.h"
#include "common/result.h"

namespace norvu_lib {

// A URL of the scheme, written in its standard text form the way a URL parser writes it back:
// surrounding blanks and controls dropped, tabs and line breaks removed, the scheme in lower case,
// blanks, controls, quotes, angle brackets, backquotes and non-ASCII bytes percent-encoded. None
// for another scheme, for no URL, and for a host with a character no host may hold.
std::optional<std::string> scheme_url(std::string_view text, std::string_view scheme);
// The link a command line (program path first) carries: exactly one argument after the program
// path, and that one a URL of the scheme (as scheme_url writes it).
std::optional<std::string> launch_link(const std::vector<std::string>& args,
                                       std::string_view scheme);

// The texts whose lower-cased form begins "norvu://", as received, in order.
std::vector<std::string> filter_product_links(const std::vector<std::string>& texts);
// (app links, other links), each in the order given.
std::pair<std::vector<std::string>, std::vector<std::string>> partition_app_links(
    const std::vector<std::string>& links);
// Whether any argument, the program path included, is an app link.
bool find_app_link_arg(const std::vector<std::string>& args);

// The intake. App links first, each opening its window; then the others are queued, "deep-link"
// is sent to every page and the main window is shown. Main thread.
void handle_deep_links(App& app, const std::vector<std::string>& links);
// Body of take_deep_links: the queue as a JSON array, in arrival order, leaving it empty.
Result<Json> take_deep_links(App& app);
// A later start's arguments (program path first), after the URL scheme service had its look.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// Listener of the URL scheme service's "deep-link://new-url": a JSON array of URL texts.
void on_deep_link_event(App& app, const Json& payload);

}  // namespace norvu_lib
