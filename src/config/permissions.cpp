/*
 * Answers which windows and origins may call which commands and page services, and which addresses
 * the link opener may hand to the system. acl_allows and page_service_allowed each pass a first
 * list check (the command lists or the granted services) and then the shared capability_covers,
 * which needs a capability window and an origin that parse_origin normalises to one of
 * kCapabilityOrigins. link_allowed runs glob_match over the global and capability link scopes. All
 * tables are fixed at compile time and only read.
 */
#include "config/permissions.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "config/context.h"

namespace norvu_lib::config {

// Searched linearly by acl_allows; a name missing here and from kGrantedPageOperations is refused
// for every window and origin.
const std::array<std::string_view, 34> kAllowedCommands{
    "ui_heartbeat",
    "get_workspace_path",
    "select_workspace_dialog",
    "get_sidecar_port",
    "get_os_username",
    "get_device_id",
    "smart_clipboard_send",
    "smart_clipboard_set_mode",
    "smart_clipboard_get_mode",
    "bridge_check_prerequisites",
    "bridge_launch",
    "bridge_stop",
    "bridge_status",
    "update_status",
    "update_apply",
    "update_apply_when_idle",
    "update_cancel_wait",
    "update_snooze",
    "update_check_now",
    "autostart_get",
    "autostart_set",
    "open_folder",
    "save_and_open_html",
    "codex_status",
    "codex_install",
    "codex_login",
    "codex_logout",
    "take_deep_links",
    "engine_launch_secret",
    "check_resources_ready",
    "check_path_types",
    "open_in_main",
    "create_app_shortcut",
    "remove_app_shortcut",
};

// The shell's services granted besides the commands, by group. Autostart, deep links, logging and
// the window-size memory serve the program's own code only and have no entry.
const std::array<std::string_view, 80> kGrantedPageOperations{
    // app
    "app.getName",
    "app.getVersion",
    "app.getIdentifier",
    "app.getShellVersion",
    "app.getBundleType",
    "app.supportsMultipleWindows",
    "app.onEvent",
    "app.offEvent",
    // event
    "event.emit",
    "event.emitTo",
    "event.listen",
    "event.unlisten",
    // image
    "image.fromBytes",
    "image.fromPath",
    "image.rgba",
    "image.size",
    // menu
    "menu.create",
    "menu.setItems",
    "menu.popup",
    "menu.remove",
    // tray
    "tray.setTooltip",
    "tray.setIcon",
    "tray.setVisible",
    // path
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.isAbsolute",
    // resources
    "resources.close",
    // webview
    "webview.list",
    "webview.position",
    "webview.size",
    "webview.toggleInspector",
    // window
    "window.outerPosition",
    "window.innerPosition",
    "window.innerSize",
    "window.outerSize",
    "window.scaleFactor",
    "window.currentMonitor",
    "window.primaryMonitor",
    "window.availableMonitors",
    "window.cursorPosition",
    "window.isMaximized",
    "window.isMinimized",
    "window.isFullscreen",
    "window.isVisible",
    "window.isFocused",
    "window.isDecorated",
    "window.isResizable",
    "window.title",
    "window.theme",
    "window.toggleMaximize",
    "window.show",
    "window.hide",
    "window.setFocus",
    // dialog
    "dialog.message",
    "dialog.ask",
    "dialog.confirm",
    "dialog.open",
    "dialog.save",
    // clipboard
    "clipboard.readText",
    "clipboard.writeText",
    // notification
    "notification.isPermissionGranted",
    "notification.requestPermission",
    "notification.send",
    "notification.pending",
    "notification.active",
    "notification.cancel",
    "notification.removeActive",
    "notification.createChannel",
    "notification.removeChannel",
    "notification.channels",
    // updater
    "updater.check",
    "updater.download",
    "updater.install",
    "updater.downloadAndInstall",
    // opener
    "opener.openUrl",
    "opener.revealItemInDir",
};

const std::array<OriginRule, 2> kCapabilityOrigins{{
    {kAssetScheme, kAssetHost, false},  // the shell's own pages, kAssetOrigin
    {"http", "localhost", true},        // the engine's interface, http://localhost:<engine port>
}};

namespace {

constexpr std::array<std::string_view, 4> kGlobalAllow{"mailto:*", "tel:*", "http://*",
                                                       "https://*"};
constexpr std::array<std::string_view, 5> kCapabilityAllow{
    "https://norvu.app/**", "https://norvu.dev/**", "https://www.norvu.app/**",
    "https://www.norvu.dev/**", "mailto:*"};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The web's special schemes, for which URL parsers treat a backslash like a slash; parse_origin
// must split the authority the same way a browser would.
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

}  // namespace

// Both deny lists are empty, so in link_allowed only the allow patterns decide.
const LinkScope kGlobalLinkScope{kGlobalAllow, {}};
const LinkScope kCapabilityLinkScope{kCapabilityAllow, {}};

std::optional<Origin> parse_origin(std::string_view text) {
  // Anything a browser would first have to clean up (spaces, controls, non-ASCII) is not the normal
  // form a frame's origin comes in, so it is refused rather than guessed at.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  Origin o;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    o.scheme += ascii_lower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  // Only hierarchical addresses count: "null", "mailto:x" and "about:blank" have no "//" and give
  // none.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // For the web's own schemes a backslash ends the authority just as "/" does.
  const std::string_view ends = special_scheme(o.scheme) ? "/?#\\" : "/?#";
  // The authority runs up to the first path, query or fragment character, or to the end when there
  // is none.
  std::string_view authority = rest.substr(0, rest.find_first_of(ends));
  // User info is not part of the origin: "http://localhost@evil/" is the host "evil".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // The first colon separates host from port, so a bracketed IPv6 host never parses: its brackets
  // fail the host character check.
  if (const std::size_t pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    const std::string_view port = authority.substr(pc + 1);
    // "localhost:" with an empty port leaves port unset, which then matches the same as no port at
    // all.
    if (!port.empty()) {
      uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so the uint32 never overflows: "65536" is refused at its last
        // digit, and "99999999999" at its fifth.
        if (value > 65535) return std::nullopt;
      }
      o.port = static_cast<uint16_t>(value);
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    // A '%' is not accepted, so percent-encoded hosts are refused instead of being decoded.
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
    o.host += ascii_lower(c);
  }
  return o;
}

namespace {

// app-capability's windows and origins.
bool capability_covers(std::string_view window_label, std::string_view origin,
                       uint16_t engine_port) {
  if (std::find(kCapabilityWindows.begin(), kCapabilityWindows.end(), window_label) ==
      kCapabilityWindows.end()) {
    return false;
  }
  const std::optional<Origin> o = parse_origin(origin);
  if (!o) return false;
  return std::any_of(kCapabilityOrigins.begin(), kCapabilityOrigins.end(),
                     [&](const OriginRule& r) {
                       return o->scheme == r.scheme && o->host == r.host &&
                              (r.engine_port ? o->port == engine_port : !o->port.has_value());
                     });
}

constexpr std::array<platform::PageService, 3> kGrantedPageServices{
    platform::PageService::Dialogs, platform::PageService::Notifications,
    platform::PageService::OpenLinks};

}  // namespace

// Commands and page operations share one allow step and then the same window and origin test; this
// function draws no other line between the two lists.
bool acl_allows(std::string_view window_label, std::string_view origin, std::string_view command,
                uint16_t engine_port) {
  if (std::find(kAllowedCommands.begin(), kAllowedCommands.end(), command) ==
          kAllowedCommands.end() &&
      std::find(kGrantedPageOperations.begin(), kGrantedPageOperations.end(), command) ==
          kGrantedPageOperations.end()) {
    return false;
  }
  return capability_covers(window_label, origin, engine_port);
}

bool page_service_allowed(std::string_view window_label, std::string_view url,
                          platform::PageService service, uint16_t engine_port) {
  // Only dialogs, notifications and the link opener are granted; any other service is refused
  // before the origin is looked at.
  if (std::find(kGrantedPageServices.begin(), kGrantedPageServices.end(), service) ==
      kGrantedPageServices.end()) {
    return false;
  }
  return capability_covers(window_label, url, engine_port);
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher: on a mismatch, let the last `*` swallow one more character. Linear in
  // practice and never recursive, so hostile addresses cannot blow the stack.
  std::size_t p = 0, t = 0;
  // star is the position of the last '*' seen, and resume is the text position that star currently
  // covers up to.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Backtrack: the star takes one more character. For "a*c" against "abdc", the first miss at
      // 'b' leads to the star covering "b", then "bd", until 'c' meets 'c'.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "mailto:*" matches "mailto:", while leftover literal
  // characters mean no match.
  return p == pattern.size();
}

bool link_allowed(std::string_view url) {
  const auto any = [url](std::span<const std::string_view> patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [url](std::string_view p) { return glob_match(p, url); });
  };
  const bool allowed = any(kGlobalLinkScope.allow) || any(kCapabilityLinkScope.allow);
  const bool denied = any(kGlobalLinkScope.deny) || any(kCapabilityLinkScope.deny);
  return allowed && !denied;
}

}  // namespace norvu_lib::config
