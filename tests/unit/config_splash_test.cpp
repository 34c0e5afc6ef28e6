// The embedded splash page: the stored bytes decode to exactly the page the build generated, and
// that page is the static, self-contained document the main window shows before the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "config/context.h"

namespace norvu_lib::config {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string splash_page() {
  const auto bytes = build_app_context().assets.load("/index.html");
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::string encode_base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) v = (v << 8) | (j < n ? uint8_t(in[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return out;
}

constexpr std::string_view kDataUriPrefix = "data:image/png;base64,";

// The page with the inlined logo's base64 cut out, so that the checks below look only at markup
// and style ("//" and "http" can occur inside base64 text).
std::string page_without_logo(const std::string& page) {
  const auto at = page.find(kDataUriPrefix);
  if (at == std::string::npos) return page;
  const auto end = page.find('"', at);
  if (end == std::string::npos) return page;
  return page.substr(0, at + kDataUriPrefix.size()) + page.substr(end);
}

TEST(ConfigSplash, DecodesToExactlyTheGeneratedPage) {
  const std::string generated = read_file(NORVU_BUILD_DIR "/generated/splash/index.html");
  ASSERT_FALSE(generated.empty());
  EXPECT_TRUE(splash_page() == generated) << "the embedded bytes differ from the generated page";
}

TEST(ConfigSplash, TextForm) {
  const std::string page = splash_page();
  ASSERT_GE(page.size(), 3u);
  EXPECT_EQ(page.substr(0, 3), "\xEF\xBB\xBF") << "UTF-8 byte-order mark";
  EXPECT_EQ(page.find('\r'), std::string::npos) << "lines end with a line feed alone";
  EXPECT_EQ(count(page, "\n"), 47u);
  EXPECT_TRUE(page.ends_with("</html>")) << "no line end after the closing tag";
  EXPECT_EQ(page.substr(3, 16), "<!DOCTYPE html>\n");
}

TEST(ConfigSplash, DocumentHoldsTheSplashElements) {
  const std::string page = page_without_logo(splash_page());
  for (std::string_view part : {
           R"(<html lang="ko">)",
           R"(<meta charset="UTF-8">)",
           R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)",
           "<title>norvu</title>",
           R"(<div class="content">)",
           R"(<img class="logo" src="data:image/png;base64,")",
           R"(alt="norvu">)",
           R"(<h1 class="brand">norvu</h1>)",
           "<p class=\"status\">\xEC\x8B\x9C\xEC\x9E\x91 \xEC\xA4\x91...</p>",  // 시작 중...
           R"(<div class="dots">)",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(count(page, "<style>"), 1u);
  EXPECT_EQ(count(page, "<span></span>"), 3u);
  EXPECT_EQ(count(page, "<img"), 1u);
}

// Self-contained and inert: nothing runs, nothing is fetched, so the page shows with no network
// and no engine, and a page that replaced it could not be mistaken for it.
TEST(ConfigSplash, NoScriptAndNothingFromOutside) {
  const std::string page = page_without_logo(splash_page());
  for (std::string_view banned : {"<script", "javascript:", "http:", "https:", "//", "url(",
                                  "@import", "<link", "<iframe", "<object", "<embed", " on"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  EXPECT_EQ(count(splash_page(), "src="), 1u);
  EXPECT_EQ(count(splash_page(), "data:"), 1u);
}

TEST(ConfigSplash, LogoIsTheCommittedSquarePng) {
  const std::string page = splash_page();
  const auto at = page.find(kDataUriPrefix);
  ASSERT_NE(at, std::string::npos);
  const auto start = at + kDataUriPrefix.size();
  const std::string base64 = page.substr(start, page.find('"', start) - start);

  const std::string logo = read_file(NORVU_SOURCE_DIR "/assets/icons/logo.png");
  ASSERT_GT(logo.size(), 33u);
  EXPECT_TRUE(base64 == encode_base64(logo)) << "the inlined image is not assets/icons/logo.png";

  ASSERT_EQ(logo.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto be32 = [&](std::size_t i) {
    return (uint32_t(uint8_t(logo[i])) << 24) | (uint32_t(uint8_t(logo[i + 1])) << 16) |
           (uint32_t(uint8_t(logo[i + 2])) << 8) | uint32_t(uint8_t(logo[i + 3]));
  };
  EXPECT_EQ(logo.substr(12, 4), "IHDR");
  const uint32_t width = be32(16), height = be32(20);
  EXPECT_EQ(width, height);
  EXPECT_GE(width, 200u) << "drawn at 200x200, so no smaller";
  EXPECT_EQ(uint8_t(logo[24]), 8) << "8-bit samples";
  EXPECT_EQ(uint8_t(logo[25]), 6) << "RGBA";
}

}  // namespace
}  // namespace norvu_lib::config
