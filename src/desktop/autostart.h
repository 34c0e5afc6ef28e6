#pragma once
// Autostart: on by default, unless the user switched it off (remembered by a marker file).

#include <filesystem>
#include <optional>

#include "app/app.h"
#include "common/result.h"

namespace norvu_lib {

// ~/.norvu/data/autostart-off; none when there is no home.
std::optional<std::filesystem::path> autostart_marker_path(platform::Paths& paths);
// A setup step: registers the autostart launch unless the user switched it off.
void autostart_default_on(App& app);
bool autostart_get(App& app);
// Records the user's choice, then changes the registration; the state afterwards. A choice that
// cannot be recorded is an error and changes nothing.
Result<bool> autostart_set(App& app, bool on);

}  // namespace norvu_lib
