#pragma once
// Which pages may call what: the 34 commands granted to the windows "main" and "gallery" for the
// shell's own pages and the engine's pages at http://localhost:<engine port>; the link opener's
// address scopes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/names.h"
#include "platform/web_shell.h"

namespace norvu_lib::config {

// The commands of allow-all-commands, in their stored order.
extern const std::array<std::string_view, 34> kAllowedCommands;

// The shell's services that app-capability grants its pages besides the commands, each
// "<group>.<operation>" as the pages call it.
extern const std::array<std::string_view, 80> kGrantedPageOperations;

// The windows of app-capability, compared exactly.
inline constexpr std::array<std::string_view, 2> kCapabilityWindows{names::kMainWindow,
                                                                    names::kGalleryWindow};

// An origin in its normal form: scheme and host lower-case, the port when one was written.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;

  bool operator==(const Origin&) const = default;
};

// Parses an origin or a whole address ("http://localhost:8555/#/x" gives http, localhost, 8555).
// None for anything that is not a hierarchical address with a plain host name: "null", "", opaque
// addresses, bad ports, percent-encoded or non-ASCII hosts.
std::optional<Origin> parse_origin(std::string_view text);

// The origins of app-capability: a scheme and a host, and either no port at all or the engine's.
struct OriginRule {
  std::string_view scheme;
  std::string_view host;
  bool engine_port;
};
extern const std::array<OriginRule, 2> kCapabilityOrigins;

// The check in front of the dispatcher and the page services. origin is the calling frame's address
// or origin as the bridge reports it; it is parsed and compared exactly (scheme, host, port).
// Another local server (another user's included) could otherwise frame or replace the engine's
// page and call every command, so localhost counts only on the engine's port.
bool acl_allows(std::string_view window_label, std::string_view origin, std::string_view command,
                uint16_t engine_port = names::kEnginePort);
std::string acl_refusal(std::string_view command);  // "Command {} not allowed by ACL"

// The shell's services that app-capability grants its pages besides the commands: message boxes
// (the page's script dialogs), notifications and the link opener. url is the page's address.
bool page_service_allowed(std::string_view window_label, std::string_view url,
                          platform::PageService service, uint16_t engine_port = names::kEnginePort);

// The link opener's scopes: lists of allow and deny patterns, `*` matching any run of characters.
struct LinkScope {
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};
extern const LinkScope kGlobalLinkScope;      // always applied
extern const LinkScope kCapabilityLinkScope;  // attached to app-capability's opener grant

// Whole-text, case-sensitive match where `*` stands for any run of characters, "/" included.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the address may be opened in the system's handler.
bool link_allowed(std::string_view url);

}  // namespace norvu_lib::config
