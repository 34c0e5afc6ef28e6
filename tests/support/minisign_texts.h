#pragma once
// Editing minisign key and signature texts in tests: lines, base64 fields, stray bits.

#include <sodium.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/minisign.h"

namespace norvu_test::minisign_texts {

inline std::string encode_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The lines of a text without their line feeds (a last line without one included).
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Each line followed by `end`.
inline std::string join(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + std::string(end);
  return out;
}

inline std::string replaced(std::vector<std::string> lines, std::size_t i,
                            const std::string& line) {
  lines[i] = line;
  return join(lines);
}

// A base64 field decoded, changed and encoded again (empty when it was no base64).
inline std::string rewrite_field(const std::string& line,
                                 const std::function<void(std::string&)>& edit) {
  auto raw = norvu_lib::minisign::decode_base64(line);
  if (!raw) return {};
  edit(*raw);
  return encode_base64(*raw);
}

// The same base64 text with other bits after its last byte: the last character before the
// padding moved by one place in the alphabet.
inline std::string with_stray_bits(const std::string& line) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = line;
  char& last = out[out.find_last_not_of('=')];
  last = kAlphabet[kAlphabet.find(last) ^ 1];
  return out;
}

}  // namespace norvu_test::minisign_texts
