#pragma once
// Bytes from outside (file names, user names, child output) are not always UTF-8; JSON and the log
// need valid text.

#include <optional>
#include <string>
#include <string_view>

namespace norvu_lib {

bool valid_utf8(std::string_view bytes);
// Each byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The text without the Unicode White_Space characters at both ends (tab, line feed, vertical tab,
// form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not UTF-8 are not white space.
std::string_view trim_white_space(std::string_view text);
// The first count code points of valid UTF-8 text (all of it when shorter).
std::string first_code_points(std::string_view text, std::size_t count);
// The code points of valid UTF-8; none when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
// A control (Unicode category Cc) or format character (Cf): invisible, and able to make a text read
// otherwise than it is (a right-to-left override, zero-width marks, a line break).
bool is_control_or_format(char32_t c);

}  // namespace norvu_lib
