#include "common/utf8.h"

#include <cstdint>

namespace norvu_lib {

namespace {

// Length of the valid UTF-8 sequence at the start of s, 0 when it is not one. Overlong forms,
// surrogates and values past U+10FFFF are not UTF-8.
std::size_t utf8_sequence(std::string_view s, char32_t* code_point = nullptr) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    if (code_point) *code_point = c;
    return 1;
  }
  std::size_t len = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (code_point) *code_point = cp;
  return len;
}

// The code point of the valid sequence of len bytes at the start of s.
uint32_t code_point(std::string_view s, std::size_t len) {
  char32_t c = 0;
  utf8_sequence(s.substr(0, len), &c);
  return c;
}

bool white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space sequence that ends s, 0 when s does not end with one.
std::size_t trailing_white_space(std::string_view s) {
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (utf8_sequence(tail) == len) return white_space(code_point(tail, len)) ? len : 0;
  }
  return 0;
}

// Unicode 15.0, general categories Cc and Cf, as closed ranges in ascending order.
struct Range {
  char32_t first, last;
};
constexpr Range kControlOrFormat[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    const std::size_t n = text.empty() ? 0 : utf8_sequence(text);
    if (n == 0 || !white_space(code_point(text, n))) break;
    text.remove_prefix(n);
  }
  while (const std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    std::size_t n = utf8_sequence(text.substr(i));
    i += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, i));
}

bool is_control_or_format(char32_t c) {
  for (const auto& r : kControlOrFormat) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  while (!bytes.empty()) {
    char32_t c = 0;
    std::size_t n = utf8_sequence(bytes, &c);
    if (n == 0) return std::nullopt;
    out.push_back(c);
    bytes.remove_prefix(n);
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace norvu_lib
