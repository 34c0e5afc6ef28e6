#pragma once
// Deep links: the intake of norvu:// links and the single-instance hand-over.

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "lib/app.h"

namespace norvu_lib {

void handle_deep_links(App& app, const std::vector<std::string>& links);
Result<Json> take_deep_links(App& app);
bool find_app_link_arg(const std::vector<std::string>& args);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_deep_link_event(App& app, const Json& payload);

}  // namespace norvu_lib
