#pragma once
// Window labels and the names of events sent to pages: the names the program, its pages and its
// tests share.

#include <cstdint>
#include <string_view>

namespace norvu_lib::names {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kGalleryWindow = "gallery";
// App windows are labelled "app-<id>".
inline constexpr std::string_view kAppWindowPrefix = "app-";

// The engine's port: its pages are the only pages of a local server the program shows.
inline constexpr uint16_t kEnginePort = 8555;

// The engine answers on the port in the payload / the start failed with the error in the payload.
inline constexpr std::string_view kSidecarReady = "sidecar-ready";
inline constexpr std::string_view kSidecarFailed = "sidecar-failed";
// Tool-package provisioning began (payload true); a package's status ({"name", "status"});
// provisioning ended (payload: its whole seconds).
inline constexpr std::string_view kResourcesExtracting = "resources-extracting";
inline constexpr std::string_view kResourceProgress = "resource-progress";
inline constexpr std::string_view kResourcesReady = "resources-ready";
// The main window's page opens the path in the payload.
inline constexpr std::string_view kOpenInMain = "open-in-main";
// Links that arrived while running; the payload is a JSON array of URL texts.
inline constexpr std::string_view kDeepLinkNewUrl = "deep-link://new-url";
// Links wait for the pages in the queue that take_deep_links drains; the payload is null.
inline constexpr std::string_view kDeepLink = "deep-link";
// The update manager's state, and the start of an installation.
inline constexpr std::string_view kUpdateState = "update-state";
inline constexpr std::string_view kUpdateApplying = "update-applying";

}  // namespace norvu_lib::names
