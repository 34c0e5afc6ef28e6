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
// The code points of valid UTF-8; none when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
// A control (Unicode category Cc) or format character (Cf): invisible, and able to make a text read
// otherwise than it is (a right-to-left override, zero-width marks, a line break).
bool is_control_or_format(char32_t c);

}  // namespace norvu_lib
