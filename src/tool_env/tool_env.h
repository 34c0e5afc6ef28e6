#pragma once
// The tool environment that the engine and its tools inherit.

#include <string>

#include "common/result.h"

namespace norvu_lib::tool_env {

Status setup_shell_env(const std::string& workspace);

}  // namespace norvu_lib::tool_env
