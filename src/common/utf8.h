#pragma once
// Bytes from outside (file names, user names, child output) are not always UTF-8; JSON and the log
// need valid text.

#include <string>
#include <string_view>

namespace norvu_lib {

bool valid_utf8(std::string_view bytes);
// Each byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norvu_lib
