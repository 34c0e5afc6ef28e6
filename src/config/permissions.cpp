// Minimal tables until the permissions land: nothing is allowed.
#include "config/permissions.h"

#include <fmt/format.h>

namespace norvu_lib::config {

const std::array<std::string_view, 34> kAllowedCommands{};
bool acl_allows(std::string_view, std::string_view, std::string_view) { return false; }
std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}
bool link_allowed(std::string_view) { return false; }

}  // namespace norvu_lib::config
