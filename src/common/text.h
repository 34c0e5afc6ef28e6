#pragma once
// Lists held in one text (PATH, LANGUAGE): the fields between separators.

#include <string_view>
#include <vector>

namespace norvu_lib {

// Every field, empty ones included, in order; an empty text is one empty field. The views point
// into `text`.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace norvu_lib
