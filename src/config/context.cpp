// Minimal context until the built-in configuration lands.
#include "config/context.h"

namespace norvu_lib::config {

void AssetTable::add(std::string path, const uint8_t* data, std::size_t size) {
  entries_[std::move(path)] = std::vector<uint8_t>(data, data + size);
}
const std::vector<uint8_t>* AssetTable::find(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}
std::optional<std::vector<uint8_t>> AssetTable::load(std::string_view) const { return std::nullopt; }
std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}
const Json* AppContext::plugin_settings(std::string_view key) const {
  auto it = plugins.find(key);
  return it == plugins.end() ? nullptr : &it->second;
}
AppContext build_app_context() {
  AppContext c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  return c;
}
AppContext spawn_context_thread() { return build_app_context(); }

}  // namespace norvu_lib::config
