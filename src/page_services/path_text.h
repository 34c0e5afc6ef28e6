#pragma once
// Path texts as the pages' own JavaScript path module computes them for POSIX paths: pure text
// work, nothing is looked up on disk. `join` normalizes ("a", "b", "../c" gives "a/c").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvu_lib::page_services::path_text {

std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
std::string dirname(std::string_view path);
std::string extname(std::string_view path);
std::string basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
bool is_absolute(std::string_view path);

}  // namespace norvu_lib::page_services::path_text
