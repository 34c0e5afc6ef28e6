#pragma once
// Bytes from outside (file names, user names, child output) are not always UTF-8; JSON and the log
// need valid text.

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

}  // namespace norvu_lib
