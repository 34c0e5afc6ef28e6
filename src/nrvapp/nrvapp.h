#pragma once
// App windows and their shortcuts.

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "lib/app.h"

namespace norvu_lib::nrvapp {

// The app-window step in progress, read without waiting (empty when none or when busy).
std::string last_app_window_step();

Result<Json> create_app_shortcut(App& app, const std::string& id, const std::string& title,
                                 const std::string& icon_path);
Result<Json> remove_app_shortcut(App& app, const std::string& id);

}  // namespace norvu_lib::nrvapp
