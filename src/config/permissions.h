#pragma once
// Which pages may call what: the 34 commands granted to the windows "main" and "gallery" for the
// shell's own pages and http://localhost on any port; the link opener's address scopes.

#include <array>
#include <string>
#include <string_view>

namespace norvu_lib::config {

// The commands of allow-all-commands, in their stored order.
extern const std::array<std::string_view, 34> kAllowedCommands;

// The check in front of the dispatcher. origin is the calling frame's address or origin as the
// bridge reports it; it is parsed and compared exactly (scheme, host, port).
bool acl_allows(std::string_view window_label, std::string_view origin, std::string_view command);
std::string acl_refusal(std::string_view command);  // "Command {} not allowed by ACL"

// The link opener's scopes: true when the address may be opened in the system's handler.
bool link_allowed(std::string_view url);

}  // namespace norvu_lib::config
