#pragma once
// The built-in application context: identity, the main window's definition, plugin settings, the
// default window icon, the embedded assets and the command permissions. Built once at start-up on a
// thread with an 8 MiB stack, read-only afterwards.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/web_shell.h"

namespace norvu_lib::config {

// The shell serves its embedded assets on this origin. Used for the splash address, the monitor's
// restart navigation and the permissions' "local" origin. Never the deep-link scheme.
inline constexpr std::string_view kAssetScheme = "norvu-shell";
inline constexpr std::string_view kAssetHost = "app";
inline constexpr std::string_view kAssetOrigin = "norvu-shell://app";
inline constexpr std::string_view kSplashUrl = "norvu-shell://app/index.html";
// Start-up work the splash page does not need (the tool-package downloads, the scheme
// registration, an ordinary launch's update step with the engine's start) waits at most this long
// for the main window's first page to load, so that it does not compete with that load.
inline constexpr std::chrono::milliseconds kSplashLoadWait{2000};

inline constexpr std::string_view kProductName = "norvu";
inline constexpr std::string_view kVersion = "2.2.5403";
inline constexpr std::string_view kIdentifier = "com.norvu.desktop";

// The update manifest on the release server.
inline constexpr std::string_view kUpdateEndpoint = "https://releases.norvu.app/update.json";
inline constexpr std::string_view kDeepLinkScheme = "norvu";

inline constexpr uint32_t kDefaultIconSize = 32;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Request path -> brotli-compressed bytes.
class AssetTable {
 public:
  void add(std::string path, const uint8_t* data, std::size_t size);
  // The compressed bytes of a path, or nullptr.
  const std::vector<uint8_t>* find(std::string_view path) const;
  // Decompressed bytes; none when the path is unknown or the data does not decode.
  std::optional<std::vector<uint8_t>> load(std::string_view path) const;
  std::vector<std::string> paths() const;

 private:
  std::map<std::string, std::vector<uint8_t>, std::less<>> entries_;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  platform::WindowDef main_window;
  std::map<std::string, Json, std::less<>> plugins;  // plugin key -> settings
  platform::Icon default_icon;
  AssetTable assets;
  // The main-thread watchdog's check interval; none: the watchdog's own.
  std::optional<std::chrono::milliseconds> watchdog_interval;

  const Json* plugin_settings(std::string_view key) const;
};

// Everything above, the embedded assets included. Reads nothing outside the program.
AppContext build_app_context();
// Runs build_app_context on a thread with an 8 MiB stack and waits for it. A thread that cannot be
// made ends the process with "unable to create thread with 8MiB stack".
AppContext spawn_context_thread();
// The same, with the caller's asset table as the context's asset source.
AppContext spawn_context_thread(AssetTable assets);

// Runs fn on a new thread named `name` with a stack of `stack_bytes` and waits for it. False when
// the thread could not be made (fn has not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const char* name, void (*fn)(void*),
                              void* arg);

}  // namespace norvu_lib::config
