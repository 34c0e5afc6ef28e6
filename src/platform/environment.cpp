/*
 * Implements VariableMap with one mutex over both layers, so each call sees the two maps in a
 * consistent state. Every read returns a copy, never a reference into the maps.
 */
#include "platform/environment.h"

namespace norvu_lib::platform {

std::optional<std::string> VariableMap::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void VariableMap::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  vars_[name] = value;
}

void VariableMap::unset(const std::string& name) {
  std::lock_guard lock(mu_);
  vars_.erase(name);
  // The tool-layer value of the same name goes too, so it cannot resurface in tool_snapshot.
  tools_.erase(name);
}

std::map<std::string, std::string> VariableMap::snapshot() const {
  std::lock_guard lock(mu_);
  return vars_;
}

void VariableMap::set_for_tools(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  tools_[name] = value;
}

std::map<std::string, std::string> VariableMap::tool_snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out = vars_;
  // Tool values replace same-named program values: with HOME set to a in vars_ and to b in tools_,
  // the copy holds b.
  for (const auto& [name, value] : tools_) out[name] = value;
  return out;
}

}  // namespace norvu_lib::platform
