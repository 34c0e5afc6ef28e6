// The built-in application context: identity, the main window, plugin settings, the update key,
// the default icon, the asset table and the context thread.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "config/context.h"

namespace norvu_lib::config {
namespace {

// EXPECT rather than ASSERT is used because a helper that returns a value cannot use ASSERT; a
// file that cannot be opened gives an empty string, which then fails the comparison that uses it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Strict base64 (padding required, no line breaks): a key pasted with a stray character fails.
std::optional<std::string> decode_base64(std::string_view in) {
  // The standard alphabet only, so '-' and '_' are not found and are refused.
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Input whose length is not a multiple of 4 is refused at once, so "QQ" without its padding
  // fails.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      // '=' counts only in the last group and only in its third or fourth place; anywhere else it
      // is looked up in the alphabet, not found, and refused.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      const auto at = kAlphabet.find(c);
      // After a '=' any further real character is refused, so "QQ=A" fails, while "QQ==" is
      // accepted.
      if (at == std::string::npos || pad > 0) return std::nullopt;
      // Worked example: "QUI=" builds 16, 20, 8 and one padding shift; the top byte is 65 ('A')
      // and the middle byte is 66 ('B'). The padding drops the third byte.
      v = (v << 6) | static_cast<uint32_t>(at);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    // One '=' keeps two bytes and two keep one byte; a full group gives all three.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

TEST(ConfigContext, IdentityAndPackage) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "norvu");
  EXPECT_EQ(c.version, "2.2.5403");
  EXPECT_EQ(c.identifier, "com.norvu.desktop");
  EXPECT_EQ(c.package.name, "norvu");
  EXPECT_EQ(c.package.version, c.version);
  EXPECT_NE(c.package.authors.find("norvu"), std::string::npos);
  EXPECT_NE(c.package.authors.find('@'), std::string::npos) << "authors carry a contact address";
  EXPECT_NE(c.package.description.find("norvu"), std::string::npos);
}

TEST(ConfigContext, MainWindowDefinition) {
  const platform::WindowDef w = build_app_context().main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "norvu-shell://app/index.html");
  // The splash URL constant and the window definition must not drift apart.
  EXPECT_EQ(w.url, kSplashUrl);
  EXPECT_EQ(w.title, "norvu");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 1000);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible) << "the window stays hidden until the setup step shows it";
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.resizable);
  ASSERT_TRUE(w.background.has_value());
  EXPECT_EQ(w.background->r, 99);
  EXPECT_EQ(w.background->g, 102);
  EXPECT_EQ(w.background->b, 241);
  EXPECT_EQ(w.background->a, 255);
}

TEST(ConfigContext, PluginSettingsHoldExactlyDeepLinkAndUpdater) {
  const AppContext c = build_app_context();
  std::set<std::string> keys;
  for (const auto& [key, value] : c.plugins) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"deep-link", "updater"}));

  // Near misses with a trailing space, another case, an underscore, or a plugin with no entry all
  // give null, so the lookup matches names exactly.
  for (const char* other : {"", "updater ", "Updater", "deep_link", "autostart", "shell"}) {
    EXPECT_EQ(c.plugin_settings(other), nullptr) << other;
  }

  const Json* deep = c.plugin_settings("deep-link");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(*deep, Json::parse(R"({"desktop":{"schemes":["norvu"]}})"));

  const Json* updater = c.plugin_settings("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE(updater->is_object());
  std::vector<std::string> updater_keys;
  for (const auto& [key, value] : updater->items()) updater_keys.push_back(key);
  EXPECT_EQ(updater_keys, (std::vector<std::string>{"endpoints", "pubkey"}))
      << "every other updater setting stays the plugin's default";
  const Json& endpoints = (*updater)["endpoints"];
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
  const auto host_end = endpoint.find('/', std::string_view("https://").size());
  ASSERT_NE(host_end, std::string::npos) << endpoint;
  EXPECT_EQ(endpoint.substr(host_end), "/update.json")
      << "the manifest's path on the release server";
  EXPECT_EQ(endpoint, kUpdateEndpoint);
}

// A mis-pasted or hand-edited key shows up here rather than as "signature" on every update.
TEST(ConfigContext, UpdatePublicKeyIsAWellFormedMinisignKey) {
  const AppContext c = build_app_context();
  const Json* updater = c.plugin_settings("updater");
  ASSERT_NE(updater, nullptr);
  const std::string text = (*updater)["pubkey"].get<std::string>();
  // 152 base64 characters in 38 full groups decode to 114 bytes with no padding.
  ASSERT_EQ(text.size(), 152u);

  const auto file = decode_base64(text);
  ASSERT_TRUE(file.has_value()) << "not base64: " << text;
  ASSERT_EQ(file->size(), 114u);
  EXPECT_EQ(*file, read_file(NORVU_SOURCE_DIR "/assets/update-key.pub"))
      << "the embedded key is not the committed one";

  // Each line is 56 characters plus its line feed, so the comment is bytes 0 to 56 and the key
  // line bytes 57 to 113.
  const std::string comment = file->substr(0, 57);
  const std::string key_line = file->substr(57);
  ASSERT_EQ(comment.back(), '\n');
  ASSERT_EQ(key_line.back(), '\n');
  EXPECT_EQ(comment.find('\n'), 56u);
  EXPECT_EQ(key_line.find('\n'), 56u);
  EXPECT_EQ(comment.rfind("untrusted comment: ", 0), 0u) << comment;

  // The id is the last 16 characters of the comment line, at positions 40 to 55, just before its
  // line feed.
  const std::string comment_id = comment.substr(56 - 16, 16);
  for (char ch : comment_id) {
    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << comment_id;
  }

  // Without its line feed the key line is 56 characters, which decode to 42 bytes.
  const auto key = decode_base64(std::string_view(key_line).substr(0, 56));
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 42u);
  // The first two bytes are "Ed", and the eight id bytes follow from byte 2.
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::string id_from_bytes;
  for (int i = 7; i >= 0; --i) {  // the key id is stored least significant byte first
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>((*key)[2 + i]));
    id_from_bytes += hex;
  }
  EXPECT_EQ(id_from_bytes, comment_id);
}

TEST(ConfigContext, DefaultIconIsTheMarkOnATransparentGround) {
  const platform::Icon icon = build_app_context().default_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels at 4 bytes each make 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The fourth byte of each pixel is alpha; for example, pixel (16, 16) is at (512 + 16) × 4 + 3 =
  // 2115.
  const auto alpha = [&](uint32_t x, uint32_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}}) {
    EXPECT_EQ(alpha(x, y), 0) << "corner " << x << "," << y;
  }
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(ConfigContext, AssetTableAnswersExactlyTheSplashPage) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.assets.paths(), (std::vector<std::string>{"/index.html"}));
  // Missing slash, a bare slash, other case, another extension and a trailing slash all miss, so
  // paths are matched exactly.
  for (const char* other : {"index.html", "/", "", "/index.htm", "/INDEX.HTML", "/index.html/"}) {
    EXPECT_EQ(c.assets.find(other), nullptr) << other;
    EXPECT_FALSE(c.assets.load(other).has_value()) << other;
  }
  ASSERT_NE(c.assets.find("/index.html"), nullptr);
  EXPECT_TRUE(c.assets.load("/index.html").has_value());
}

// Entries whose bytes are not one complete brotli stream are refused, never served half-decoded.
TEST(ConfigContext, AssetLoadRefusesDamagedEntries) {
  // find gives the stored bytes as added, compressed; load is what decompresses them.
  const std::vector<uint8_t> good = *build_app_context().assets.find("/index.html");
  ASSERT_GT(good.size(), 16u);

  std::vector<uint8_t> flipped = good;
  // XOR with 0xff inverts all eight bits of the middle byte.
  flipped[flipped.size() / 2] ^= 0xff;
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x00);

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {'<', 'h', 't', 'm', 'l', '>'}},
      {"cut in half", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}},
      {"last byte missing", {good.begin(), good.end() - 1}},
      {"trailing byte", trailing},
      {"flipped byte", flipped},
  };
  for (const auto& tc : cases) {
    // A fresh table for each case, so the damaged entry is the only one at that path.
    AssetTable table;
    table.add("/index.html", tc.bytes.data(), tc.bytes.size());
    const auto out = table.load("/index.html");
    // A flipped byte inside a literal run can still decode; it must never decode to the page.
    if (out.has_value()) {
      EXPECT_STREQ(tc.name, "flipped byte");
      EXPECT_NE(*out, *build_app_context().assets.load("/index.html"));
    }
  }
}

TEST(ConfigContext, ContextThreadGivesTheBuiltContext) {
  const AppContext built = build_app_context();
  const AppContext spawned = spawn_context_thread();
  EXPECT_EQ(spawned.identifier, built.identifier);
  EXPECT_EQ(spawned.main_window.url, built.main_window.url);
  EXPECT_EQ(spawned.default_icon.rgba, built.default_icon.rgba);
  // The updater settings are compared as whole values, endpoint and key included.
  EXPECT_EQ(*spawned.plugin_settings("updater"), *built.plugin_settings("updater"));
  EXPECT_EQ(spawned.assets.load("/index.html"), built.assets.load("/index.html"));
}

TEST(ConfigContext, ContextThreadTakesTheCallersAssets) {
  AssetTable table;
  const std::vector<uint8_t> builtin = *build_app_context().assets.find("/index.html");
  table.add("/other.html", builtin.data(), builtin.size());
  // The caller's table replaces the built-in assets; the identity still comes from the built
  // context, as the last check shows.
  const AppContext c = spawn_context_thread(std::move(table));
  EXPECT_EQ(c.assets.paths(), (std::vector<std::string>{"/other.html"}));
  EXPECT_EQ(c.assets.load("/other.html"), build_app_context().assets.load("/index.html"));
  EXPECT_EQ(c.identifier, "com.norvu.desktop");
}

// The context thread's stack is at least the size asked for, not the platform's default (which is
// often 8 MiB itself, so a larger second size shows that the request is what counts). Only a lower
// bound holds: the C library may hand a thread a larger cached stack.
TEST(ConfigContext, ContextThreadHasTheStackItAsksFor) {
  // Filled in on the new thread and read back on the calling thread after run_on_thread_with_stack
  // returns.
  struct Seen {
    pthread_t caller;
    bool other_thread = false;
    std::size_t stack = 0;
    char name[16] = {};
  };
  // 8 MiB and 24 MiB (25165824 bytes); the larger size shows that the request, not a default, sets
  // the stack.
  for (std::size_t asked : {kContextThreadStack, std::size_t{24} << 20}) {
    Seen seen{pthread_self()};
    const bool ran = run_on_thread_with_stack(
        asked, "gen-context",
        [](void* raw) {
          auto* s = static_cast<Seen*>(raw);
          s->other_thread = !pthread_equal(pthread_self(), s->caller);
          pthread_attr_t attr;
          // pthread_getattr_np is a GNU extension; if it fails, stack stays 0 and the EXPECT_GE
          // below fails.
          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &s->stack);
            pthread_attr_destroy(&attr);
          }
          // 16 bytes is the Linux limit for a thread name with its NUL; "gen-context" has 11
          // characters.
          pthread_getname_np(pthread_self(), s->name, sizeof s->name);
        },
        &seen);
    ASSERT_TRUE(ran) << asked;
    EXPECT_TRUE(seen.other_thread);
    EXPECT_GE(seen.stack, asked);
    EXPECT_STREQ(seen.name, "gen-context");
  }
  EXPECT_EQ(kContextThreadStack, 8u << 20);
}

// Leaves only a little address space above what the process already maps, far less than 8 MiB,
// then asks for the context thread.
void spawn_with_little_address_space() {
  // The first field of /proc/self/statm is the process's total size in pages; if it cannot be
  // read, pages stays 0.
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  // Worked example: 10000 pages gives 40960000 + 2097152 bytes, leaving about 2 MiB free, too
  // little for an 8 MiB stack. With pages at 0 the cap is 2 MiB.
  const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (2u << 20);
  const rlimit limit{cap, cap};
  // Soft and hard limits are set to the same value, so the process cannot raise its cap again.
  setrlimit(RLIMIT_AS, &limit);
  (void)spawn_context_thread();
}

// The process ends with the fixed message instead of building the context on a smaller stack.
TEST(ConfigContextDeathTest, NoThreadEndsTheProcess) {
  // With the "threadsafe" style the child process runs the test binary again up to this test
  // instead of forking the current process, and the address-space cap is set only inside that
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must end with output that matches this message; a child that builds the context and
  // returns makes the death test fail.
  EXPECT_DEATH(spawn_with_little_address_space(), "unable to create thread with 8MiB stack");
}

}  // namespace
}  // namespace norvu_lib::config
