#pragma once
// Bytes from outside (file names, user names, child output) are not always UTF-8; JSON and the log
// need valid text.

#include <string>
#include <string_view>

namespace norvu_lib {

bool valid_utf8(std::string_view bytes);
// Each byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Valid UTF-8 without the Unicode White_Space characters at both ends (U+0085, U+00A0, U+3000 ...
// as well as the ASCII ones).
std::string trim_unicode_space(std::string_view text);
// The first count code points of valid UTF-8 text (all of it when shorter).
std::string first_code_points(std::string_view text, std::size_t count);

}  // namespace norvu_lib
