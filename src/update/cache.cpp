// The updater built for each check, the update channel, the update cache's names, and the check of
// a cached package against the configured key. Nothing here keeps state, locks, logs or writes.
#include <dirent.h>

#include <memory>

#include "common/files.h"
#include "common/utf8.h"
#include "config/context.h"
#include "update/manager.h"

namespace norvu_lib::update {

namespace {

constexpr std::string_view kCachedPrefix = "norvu-";
constexpr std::string_view kCachedSuffix = ".update";
// The channel file holds one short word; more than this is not a channel.
constexpr std::size_t kChannelFileCap = 64 * 1024;

// A channel text, trimmed; none when it is not UTF-8 or only white space.
std::optional<std::string> channel_of(const std::optional<std::string>& text) {
  if (!text || !valid_utf8(*text)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string pubkey_setting(App& app) {
  const Json* settings = app.context().plugin_settings("updater");
  if (settings == nullptr || !settings->is_object()) return {};
  const auto key = settings->find("pubkey");
  return key != settings->end() && key->is_string() ? key->get<std::string>() : std::string();
}

}  // namespace

std::optional<fs::path> Manager::app_data_dir(App& app) {
  auto base = deps_.local_app_data ? deps_.local_app_data(app) : std::nullopt;
  if (!base) return std::nullopt;
  return *base / app.context().identifier;
}

std::optional<fs::path> Manager::updates_dir(App& app) {
  auto dir = app_data_dir(app);
  if (!dir) return std::nullopt;
  return *dir / kUpdatesFolder;
}

std::optional<fs::path> Manager::cached_update_path(App& app, std::string_view version) {
  auto dir = updates_dir(app);
  if (!dir) return std::nullopt;
  std::string name(kCachedPrefix);
  name += version;
  name += kCachedSuffix;
  return *dir / name;
}

std::optional<std::string> Manager::pending_update_version(App& app) {
  auto dir = updates_dir(app);
  if (!dir) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir->c_str()), ::closedir);
  if (!listing) return std::nullopt;
  // In the order the system lists them: the first match wins.
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = lossy_utf8(entry->d_name);
    if (name.size() < kCachedPrefix.size() + kCachedSuffix.size()) continue;
    if (name.starts_with(kCachedPrefix) && name.ends_with(kCachedSuffix)) {
      return name.substr(kCachedPrefix.size(),
                         name.size() - kCachedPrefix.size() - kCachedSuffix.size());
    }
  }
  return std::nullopt;
}

bool Manager::verify_cached_update(App& app, const fs::path& file, const Update& update) {
  return verify_package(pubkey_setting(app), update.signature, file, update.version,
                        update.platform)
      .ok();
}

Result<Updater> Manager::build_updater(App& app, std::optional<milliseconds> timeout) {
  UpdaterConfig config;
  if (const Json* settings = app.context().plugin_settings("updater")) config.settings = *settings;
  config.name = app.context().package.name;
  config.version = app.context().package.version;
  config.http = deps_.http;
  config.installer = deps_.installer;
  config.limits = deps_.limits;
  UpdaterBuilder builder(std::move(config));

  // Read again for every updater, so a changed channel applies from the next check on.
  std::optional<std::string> channel;
  if (deps_.environment)
    channel = channel_of(deps_.environment(app, std::string(kChannelVariable)));
  if (!channel) {
    if (auto dir = app_data_dir(app)) {
      auto text = read_file(*dir / kChannelFile, kChannelFileCap);
      if (text) channel = channel_of(*text);
    }
  }
  if (channel) {
    if (auto added = builder.header(std::string(kChannelHeader), *channel); !added) {
      return make_error(added.error());
    }
  }
  if (timeout) builder.timeout(*timeout);
  return builder.build();
}

}  // namespace norvu_lib::update
