#pragma once
// The app-link rule, which the deep links and the app windows' records share.

#include <optional>
#include <string>
#include <string_view>

namespace norvu_lib {

// The text lower-cased as the full Unicode mapping would do it, as far as the link rules can
// tell: every rule looks at ASCII only, and besides A-Z just two characters lower-case to ASCII,
// U+212A KELVIN SIGN (to "k") and U+0130 (to "i" and a combining dot). Every other character is
// kept, and stays outside ASCII whatever its lower case is.
std::string lower_for_links(std::string_view text);

// An app id as a page or a record names it: the lower-cased text (as above) must be 1 to 64 of
// [a-z0-9_-]. None for anything else; an id holding a separator ('/', '?', '#') is refused whole,
// never cut at it, so "a/b" names no app rather than app "a".
std::optional<std::string> checked_app_id(std::string_view id);

// The app id of an app link: the lower-cased text must begin "norvu://app/"; the id runs to the
// first '?', '#' or '/' and is 1 to 64 of [a-z0-9_-]. None for anything else.
std::optional<std::string> parse_app_link(std::string_view text);

}  // namespace norvu_lib
