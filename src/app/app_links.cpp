#include "app/app_links.h"

#include <algorithm>

namespace norvu_lib {

namespace {

constexpr std::string_view kAppPrefix = "norvu://app/";
constexpr std::size_t kMaxAppId = 64;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Only ASCII A-Z is lowered; two fixed multi-byte sequences are rewritten and the loop skips their
// extra bytes; every other byte is copied unchanged.
std::string lower_for_links(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else if (text.compare(i, 2, "\xC4\xB0") == 0) {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> checked_app_id(std::string_view id) {
  std::string lower = lower_for_links(id);
  // The length is checked after lowering, which can shorten or lengthen the text.
  if (lower.empty() || lower.size() > kMaxAppId) return std::nullopt;
  if (!std::all_of(lower.begin(), lower.end(), id_char)) return std::nullopt;
  return lower;
}

std::optional<std::string> parse_app_link(std::string_view text) {
  const std::string lower = lower_for_links(text);
  if (lower.compare(0, kAppPrefix.size(), kAppPrefix) != 0) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(kAppPrefix.size());
  // A link may carry a query, a fragment or more path after the id.
  return checked_app_id(rest.substr(0, rest.find_first_of("?#/")));
}

}  // namespace norvu_lib
