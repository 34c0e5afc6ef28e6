#pragma once
// Small text chores every part shares: lists held in one text (PATH, LANGUAGE), ASCII case
// folding and white space, and the system's text of an errno.
//
// The case and white-space rules are ASCII on purpose: they serve protocol and file-format words
// (header names, schemes, extensions, language codes), where the C library's locale-dependent
// tolower and isspace could fold or strip a byte of a UTF-8 character under some locales.

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <string>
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

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A-Z become a-z; every other byte is kept.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal when A-Z and a-z are taken as the same letters.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without ASCII white space at both ends. For Unicode white space see trim_white_space
// (common/utf8.h).
constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The system's text for an errno value ("No such file or directory").
inline std::string errno_text(int err) {
  return std::strerror(err);
}

// A duration in seconds as a person reads it: "30 s", "1.5 s", "0.25 s".
// Locale-independent, unlike printf's %f under a locale whose decimal mark is a comma.
inline std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  std::string s = fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s + " s";
}

}  // namespace norvu_lib
