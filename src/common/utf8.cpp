/*
 * Validates, cleans and trims UTF-8 by decoding one sequence at a time with utf8_sequence, which
 * gives a length or 0 for a byte that starts no valid sequence. code_point then reads the value
 * only at lengths utf8_sequence accepted. valid_utf8 fails on the first 0, lossy_utf8 replaces
 * that one byte and goes on, and trim_white_space stops at it.
 */
#include "common/utf8.h"

#include <cstdint>

namespace norvu_lib {

namespace {

// Length of the valid UTF-8 sequence at the start of s, 0 when it is not one. Overlong forms,
// surrogates and values past U+10FFFF are not UTF-8.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  uint32_t cp = 0;
  // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four; a stray
  // continuation byte (10xxxxxx) or 0xF8-0xFF gets 0.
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
  // Indexed by length, the smallest value that length may encode. Example: E2 80 A8 gives 2, then
  // (2<<6)|0x00 = 0x80, then (0x80<<6)|0x28 = 0x2028, which is at least 0x800, so the length is 3.
  // C0 80 gives 0, below 0x80, so it is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

uint32_t code_point(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (len == 1) return b(0);
  static constexpr unsigned char kLead[] = {0, 0, 0x1F, 0x0F, 0x07};
  uint32_t cp = b(0) & kLead[len];
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

bool white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space sequence that ends s, 0 when s does not end with one.
std::size_t trailing_white_space(std::string_view s) {
  // The tail of length 1 to 4 that first decodes as one whole sequence is taken. Example: for text
  // ending C2 A0, the tail A0 alone is a continuation byte, but C2 A0 is U+00A0, so 2 is returned.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (utf8_sequence(tail) == len) return white_space(code_point(tail, len)) ? len : 0;
  }
  return 0;
}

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
      // U+FFFD in UTF-8. Only one byte is dropped so that decoding picks up again at the next
      // byte.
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
