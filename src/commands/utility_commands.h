#pragma once
// Small desktop commands for the engine's pages: open a folder, open an HTML text in the browser,
// tool-package presence, path types and the device id.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/services.h"

namespace norvu_lib {

Status open_folder(App& app, const std::string& path);
Result<std::string> save_and_open_html(App& app, const std::string& html,
                                       const std::string& filename);
Json check_resources_ready(platform::Paths& paths);
// The most paths one check_path_types call takes.
inline constexpr std::size_t kMaxPathTypes = 100000;
Json check_path_types(const std::vector<std::string>& paths);
std::string get_device_id(platform::SystemInfo& info);

// The rules behind them.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);
std::string device_id_for(const std::string& host, const std::string& user);
// Empty when the name is a plain file name ending in .html or .htm (in any letter case) without
// control or format characters, else the reason it is refused.
std::optional<std::string> refuse_html_file_name(const std::string& filename);
Result<std::string> save_and_open_html_in(platform::LinkOpener& opener,
                                          const std::optional<std::filesystem::path>& temp_dir,
                                          const std::string& html, const std::string& filename);
Json check_resources_ready_in(const Result<std::filesystem::path>& resources);

}  // namespace norvu_lib
