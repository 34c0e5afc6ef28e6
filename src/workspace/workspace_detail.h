#pragma once
// The workspace configuration's text form, for tests.

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvu_lib::workspace {

struct WorkspaceConfig {
  std::string workspace_path;
  std::string created_at;
  std::string version;
};

// RFC 3339 in UTC with a 3, 6 or 9 digit fraction (the fewest that hold it; none when zero) and
// the offset written +00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// Pretty-printed with two-space indentation, keys in declared order, no line end at the end.
std::string workspace_config_text(const WorkspaceConfig& config);
// The object with the three string keys (others ignored) or an array of exactly three strings.
Result<WorkspaceConfig> parse_workspace_config(std::string_view text);

}  // namespace norvu_lib::workspace
