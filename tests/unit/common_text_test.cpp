// The shared text chores: ASCII case folding and ASCII white space.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace {

using namespace norvu_lib;

TEST(CommonText, CaseFoldingTouchesOnlyAsciiLetters) {
  const struct {
    std::string text;
    std::string lower;
  } rows[] = {
      {"Content-Length", "content-length"},
      {"HTTPS", "https"},
      {"@[`{", "@[`{"},                                    // the neighbours of A-Z and a-z stay
      {"Ä\xC4\xB0\xE2\x84\xAA", "Ä\xC4\xB0\xE2\x84\xAA"},  // bytes of UTF-8 characters stay
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ascii_lower(row.text), row.lower);
    EXPECT_TRUE(iequals_ascii(row.text, row.lower));
  }
}

TEST(CommonText, CaseInsensitiveEqualityIsAsciiOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"Accept", "ACCEPT", true},
      {".HTML", ".html", true},
      {"accept", "accepts", false},
      {"a", "b", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\xA4", "\xC3\x84", false},  // ä and Ä: not ASCII
      {"", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " | " + row.b);
    EXPECT_EQ(iequals_ascii(row.a, row.b), row.equal);
    EXPECT_EQ(iequals_ascii(row.b, row.a), row.equal);
  }
}

TEST(CommonText, TrimTakesAsciiWhiteSpaceFromBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } rows[] = {
      {" \t\r\n\v\f42 \t\r\n\v\f", "42"},
      {"a b", "a b"},
      {"  a  b  ", "a  b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is not ASCII white space
      {std::string("\0x", 2), std::string("\0x", 2)},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(trim(row.text), row.trimmed);
  }
}

}  // namespace
