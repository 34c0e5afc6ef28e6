// The updater over a scripted HTTP client: the strict version rule and its precedence, the
// header check, the builder's refusals, the manifest read field by field, and what the check and
// the download ask of the network and make of its answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/engine_control.h"
#include "support/minisign_texts.h"
#include "update/updater.h"

namespace norvu_lib::update {
namespace {

namespace fs = std::filesystem;
using norvu_test::minisign_texts::encode_base64;
using namespace std::chrono_literals;

// Well-formed texts that never verify anything: the key and signature are zero bytes.
const std::string kKeyId = "\x01\x02\x03\x04\x05\x06\x07\x08";
// Builds the public-key setting as two layers of base64. The outer layer encodes an "untrusted
// comment" line followed by an inner base64 line of the two-letter tag, kKeyId and 32 zero bytes.
// The builder only has to decode it, so the "key not base64" row can contrast with this.
std::string key_base64() {
  return encode_base64("untrusted comment: test key\n" +
                       encode_base64("Ed" + kKeyId + std::string(32, '\0')) + "\n");
}
// Builds a signature text in the same layered form, with tag "ED", the same key id and 64 zero
// bytes, plus a trusted comment and another 64-byte line. The manifest accepts it as well-formed,
// and the download test relies on it failing to verify any package.
std::string signature_base64() {
  return encode_base64("untrusted comment: test\n" +
                       encode_base64("ED" + kKeyId + std::string(64, '\0')) +
                       "\ntrusted comment: t\n" + encode_base64(std::string(64, '\0')) + "\n");
}

// Answers every GET with the next scripted reply and keeps the requests.
class ScriptedHttp : public platform::HttpClient {
 public:
  // One scripted answer. A default Reply is a 200 with no body, and get hands this out once
  // replies is empty.
  struct Reply {
    long status = 200;
    std::vector<std::string> chunks;
    // When set, get returns this error after delivering the chunks, so a reply can model a
    // connection that breaks midway.
    std::optional<std::string> error;  // after the chunks
  };

  Status permits(std::string_view url) const override {
    if (url.starts_with("https://")) return {};
    return make_error(std::string(url) + " is refused");
  }
  // The request is recorded before anything else, so tests can inspect it even when the reply ends
  // in an error. Replies are taken from the front.
  Result<platform::HttpResponse> get(const platform::HttpRequest& request,
                                     const platform::BodySink& sink) override {
    requests.push_back(request);
    const Reply r = replies.empty() ? Reply{} : replies.front();
    if (!replies.empty()) replies.erase(replies.begin());
    std::uint64_t n = 0;
    // Chunks are delivered only for 2xx statuses, so a 404 body never reaches the sink. A failing
    // sink ends the call with the sink's own error.
    if (r.status >= 200 && r.status <= 299) {
      for (const auto& c : r.chunks) {
        if (auto ok = sink(c); !ok) return make_error(ok.error());
        n += c.size();
      }
    }
    if (r.error) return make_error(*r.error);
    // The byte count is the sum of the chunks delivered; a manifest split into 10 bytes and the
    // rest reports its full length.
    return platform::HttpResponse{r.status, n};
  }

  std::vector<Reply> replies;
  // Every request in arrival order, including those whose reply was an error.
  std::vector<platform::HttpRequest> requests;
};

// Returns a configuration the builder accepts: one https endpoint, the test key, a strict running
// version, and the target that the manifest's only platform entry uses.
UpdaterConfig config_with(std::shared_ptr<platform::HttpClient> http) {
  UpdaterConfig c;
  c.settings = {{"endpoints", {"https://releases.example/update.json"}}, {"pubkey", key_base64()}};
  c.name = "norvu";
  c.version = "2.2.5403";
  c.http = std::move(http);
  c.target = "linux-x86_64";
  return c;
}

// Returns a manifest offering the given version for linux-x86_64 only. Notes and pub_date are
// plain texts, so tests can compare them exactly.
Json manifest(const std::string& version) {
  return {
      {"version", version},
      {"notes", "the manifest's own notes"},
      {"pub_date", "2025-01-31T12:00:00Z"},
      {"platforms",
       {{"linux-x86_64",
         {{"url", "https://releases.example/norvu.update"}, {"signature", signature_base64()}}}}}};
}

// Returns the first header whose name matches exactly, case included, or null. Tests that count
// case variants loop over the headers themselves.
const std::string* header(const platform::HttpRequest& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// --- versions ----------------------------------------------------------------------------------

TEST(UpdaterVersion, OnlyStrictSemanticVersionsAreVersions) {
  // "1.2.3-" is 6 characters and 58 more make 64, the longest version accepted. The next row adds
  // one to reach 65, so the parser caps length as well as checking grammar.
  const std::string long_ok = "1.2.3-" + std::string(58, 'a');  // 64 characters
  const struct {
    std::string text;
    bool valid;
  } rows[] = {
      {"2.2.5403", true},
      {"0.0.0", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0-0a", true},  // alphanumeric: a leading zero is allowed
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+21AF26D3----117B344092BD", true},
      {"1.0.0+001", true},  // build identifiers may have leading zeros
      {"99999999999999999999.0.0", true},
      {long_ok, true},
      {long_ok + "a", false},  // 65 characters
      {"", false},
      {"1", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.03", false},
      {"1.2.3-01", false},  // numeric pre-release identifier with a leading zero
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3+a..b", false},
      {"1.2.3-a+b+c", false},
      {"1.2.3 ", false},
      {" 1.2.3", false},
      {"1.2.3\n", false},
      {"1.2.3-a/b", false},
      {"1.2.3-../../x", false},
      {"1.2.3_a", false},
      {"1.2.3-ü", false},
      {"-1.2.3", false},
      {"1.-2.3", false},
      {std::string("1.2.3\0", 6), false},
  };
  for (const auto& r : rows) {
    // The quotes in the failure message expose trailing spaces, line breaks and the embedded NUL
    // row.
    EXPECT_EQ(parse_version(r.text).has_value(), r.valid) << '"' << r.text << '"';
  }
}

TEST(UpdaterVersion, PrecedenceFollowsTheSemanticVersioningRules) {
  // Each lower than the next.
  const std::vector<std::string> chain = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0-0",     "1.1.0",         "1.10.0",
      "2.2.5403",    "2.2.5404-rc.1", "2.2.5404",
      "2.2.10000",   "10.0.0",        "99999999999999999999.0.0"};
  // Every ordered pair is compared, so each comparison is checked in both directions and against
  // itself. c must be negative exactly when i < j and zero exactly when i == j. For example,
  // "beta.2" must sort below "beta.11" because numeric identifiers compare as numbers. The last
  // entry's major exceeds 64 bits.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const auto a = parse_version(chain[i]);
      const auto b = parse_version(chain[j]);
      ASSERT_TRUE(a && b);
      const int c = compare_versions(*a, *b);
      EXPECT_EQ(c < 0, i < j) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(c == 0, i == j) << chain[i] << " vs " << chain[j];
    }
  }
  // Build metadata after '+' never affects precedence, so each pair compares as zero even though
  // the texts differ.
  const std::pair<std::string, std::string> equal[] = {
      {"1.0.0+a", "1.0.0+b"}, {"1.0.0", "1.0.0+build.7"}, {"1.0.0-rc.1+x", "1.0.0-rc.1+y"}};
  for (const auto& [x, y] : equal) {
    EXPECT_EQ(compare_versions(*parse_version(x), *parse_version(y)), 0) << x << " vs " << y;
  }
}

// --- headers and the builder -------------------------------------------------------------------

TEST(UpdaterHeaders, NamesAreTokensAndValuesCarryNoControlBytes) {
  const struct {
    // Error rows give only a fragment; the check is a substring search, so a row may name just the
    // byte and offset.
    std::string name, value, error;  // error empty: accepted
  } rows[] = {
      {"X-Norvu-Channel", "beta", ""},
      {"X-Norvu-Channel", "beta\tnight", ""},
      {"X-Norvu-Channel", "two words", ""},
      {"X-Norvu-Channel", "베타 ü", ""},
      {"X-Norvu-Channel", "\x80\xff", ""},
      {"X-Norvu-Channel", "", ""},
      {"A!#$%&'*+-.^_`|~z0", "v", ""},
      {"X-Norvu-Channel", "a\nb",
       "the value of the request header X-Norvu-Channel holds the byte 0x0A at offset 1; only "
       "tab and bytes 0x20-0xFF other than 0x7F are allowed"},
      {"X-Norvu-Channel", "beta\r\nX-Injected: 1", "holds the byte 0x0D at offset 4"},
      {"X-Norvu-Channel", std::string("a\0b", 3), "holds the byte 0x00 at offset 1"},
      {"X-Norvu-Channel", "a\x7f", "holds the byte 0x7F at offset 1"},
      {"X-Norvu-Channel", "\x1f", "holds the byte 0x1F at offset 0"},
      {"", "v", "the request header name is empty"},
      {"X Channel", "v",
       "the request header name \"X Channel\" holds the byte 0x20 at offset 1; only letters, "
       "digits and !#$%&'*+-.^_`|~ are allowed"},
      {"X-Channel:", "v", "holds the byte 0x3A at offset 9"},
      {"X\r\nY", "v", "the request header name \"X\\r\\nY\" holds the byte 0x0D at offset 1"},
      {"Ü", "v", "holds the byte 0xC3 at offset 0"},
  };
  // Values allow tab and any byte from 0x20 to 0xFF except 0x7F, even non-UTF-8 bytes. CR, LF,
  // NUL, DEL and other control bytes are refused, so a value cannot end the header line early.
  // Names allow only token characters.
  for (const auto& r : rows) {
    const Status s = check_header(r.name, r.value);
    if (r.error.empty()) {
      EXPECT_TRUE(s.ok()) << r.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << r.name;
      EXPECT_NE(s.error().find(r.error), std::string::npos) << s.error();
    }
  }
}

// A refused header leaves no trace. Names match regardless of case, so "x-norvu-channel" replaces
// the earlier "X-Norvu-Channel". The later spelling and value are kept, and one header remains.
TEST(UpdaterBuilder, ARefusedHeaderIsNotSentAndTheSameNameIsReplaced) {
  auto http = std::make_shared<ScriptedHttp>();
  UpdaterBuilder b(config_with(http));
  EXPECT_FALSE(b.header(std::string(kChannelHeader), "beta\nX-Injected: 1").ok());
  ASSERT_TRUE(b.header(std::string(kChannelHeader), "alpha").ok());
  ASSERT_TRUE(b.header("x-norvu-channel", "beta").ok());
  auto u = b.build();
  ASSERT_TRUE(u.ok()) << u.error();
  ASSERT_EQ(u->headers().size(), 1u);
  EXPECT_EQ(u->headers()[0].name, "x-norvu-channel");
  EXPECT_EQ(u->headers()[0].value, "beta");
}

// The order of checks shows in the rows. Endpoints are checked before the key, and a null settings
// object reports the missing endpoint. The running version is checked last. The "key not base64"
// row stops at ": " because the decoder's own reason follows.
TEST(UpdaterBuilder, RefusesSettingsItCannotWorkWith) {
  auto http = std::make_shared<ScriptedHttp>();
  const struct {
    std::string name;
    Json settings;
    std::string version;
    std::string error;
  } rows[] = {
      {"no settings", nullptr, "2.2.5403", "the updater settings have no endpoint"},
      {"no endpoints",
       {{"pubkey", key_base64()}},
       "2.2.5403",
       "the updater settings have no endpoint"},
      {"empty endpoints",
       {{"endpoints", Json::array()}, {"pubkey", key_base64()}},
       "2.2.5403",
       "the updater settings have no endpoint"},
      {"endpoint not text",
       {{"endpoints", {7}}, {"pubkey", key_base64()}},
       "2.2.5403",
       "the update endpoint is not a text"},
      {"plain http endpoint",
       {{"endpoints", {"http://releases.example/update.json"}}, {"pubkey", key_base64()}},
       "2.2.5403",
       "http://releases.example/update.json is refused"},
      {"no key",
       {{"endpoints", {"https://r.example/update.json"}}},
       "2.2.5403",
       "the updater settings have no public key"},
      {"key not text",
       {{"endpoints", {"https://r.example/update.json"}}, {"pubkey", 1}},
       "2.2.5403",
       "the updater settings have no public key"},
      {"key not base64",
       {{"endpoints", {"https://r.example/update.json"}}, {"pubkey", "not base64!"}},
       "2.2.5403",
       "the update public key is unusable: "},
      {"running version not strict",
       {{"endpoints", {"https://r.example/update.json"}}, {"pubkey", key_base64()}},
       "2.2",
       "the running version \"2.2\" is not a strict semantic version"},
  };
  // Each row starts from the valid configuration and changes only settings and version, so the
  // error comes from that change alone.
  for (const auto& r : rows) {
    UpdaterConfig c = config_with(http);
    c.settings = r.settings;
    c.version = r.version;
    auto u = UpdaterBuilder(c).build();
    ASSERT_FALSE(u.ok()) << r.name;
    EXPECT_NE(u.error().find(r.error), std::string::npos) << r.name << ": " << u.error();
  }
  // A null client is refused with an exact message, compared whole rather than searched.
  UpdaterConfig no_client = config_with(nullptr);
  auto u = UpdaterBuilder(no_client).build();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "the updater has no HTTP client");
}

// --- the manifest ------------------------------------------------------------------------------

TEST(UpdaterManifest, OffersOnlyVersionsAboveTheRunningOne) {
  auto updater = UpdaterBuilder(config_with(std::make_shared<ScriptedHttp>())).build();
  ASSERT_TRUE(updater.ok()) << updater.error();
  const struct {
    std::string version;
    bool offered;
  } rows[] = {
      {"2.2.5404", true},       {"2.3.0", true},     {"3.0.0", true},
      {"2.2.5404-rc.1", true},  {"2.2.5403", false}, {"2.2.5403+rebuild", false},
      {"2.2.5403-rc.1", false}, {"2.2.5402", false}, {"1.9.9999", false},
      {"0.0.1", false},
  };
  // Only strictly higher precedence is offered. "2.2.5403+rebuild" ties with the running version,
  // while "2.2.5404-rc.1" is above it because its patch number is higher. A manifest that offers
  // nothing still reads ok, holding an empty optional.
  for (const auto& r : rows) {
    auto got = updater->read_manifest(manifest(r.version).dump());
    ASSERT_TRUE(got.ok()) << r.version << ": " << got.error();
    EXPECT_EQ(got->has_value(), r.offered) << r.version;
  }
}

TEST(UpdaterManifest, ReadsTheOfferedUpdateWhole) {
  UpdaterConfig c = config_with(std::make_shared<ScriptedHttp>());
  UpdaterBuilder b(c);
  ASSERT_TRUE(b.header(std::string(kChannelHeader), "beta").ok());
  // 8 seconds becomes the 8000 ms timeout copied into the offered Update, so download can apply it
  // without the updater.
  b.timeout(8s);
  auto updater = b.build();
  ASSERT_TRUE(updater.ok()) << updater.error();
  Json m = manifest("2.2.5404");
  // Within the product section, notes keep only string values: "ja": 3 is dropped, leaving en and
  // ko.
  m["norvu"] = {{"critical", true}, {"notes", {{"en", "A"}, {"ko", "B"}, {"ja", 3}}}};
  // An unknown top-level key is not an error and stays in raw.
  m["extra"] = {1, 2};
  auto got = updater->read_manifest(m.dump());
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  const Update& u = **got;
  EXPECT_EQ(u.version, "2.2.5404");
  EXPECT_EQ(u.current_version, "2.2.5403");
  EXPECT_EQ(u.notes, "the manifest's own notes");
  EXPECT_EQ(u.pub_date, "2025-01-31T12:00:00Z");
  EXPECT_EQ(u.download_url, "https://releases.example/norvu.update");
  EXPECT_EQ(u.signature, signature_base64());
  EXPECT_EQ(u.raw, m);
  EXPECT_EQ(u.raw.dump(), m.dump()) << "the raw manifest keeps its key order";
  EXPECT_TRUE(u.extras.critical);
  EXPECT_EQ(u.extras.notes, (std::map<std::string, std::string>{{"en", "A"}, {"ko", "B"}}));
  // The builder's headers travel with the Update for its download.
  ASSERT_EQ(u.headers.size(), 1u);
  EXPECT_EQ(u.headers[0].value, "beta");
  EXPECT_EQ(u.timeout, 8000ms);
}

// Here wrong types fall back to defaults instead of failing. critical is true only for the JSON
// boolean true, so "true" and 1 give false. A section that is not an object is ignored, and note
// entries that are not strings are skipped.
TEST(UpdaterManifest, TheProductSectionIsReadLeniently) {
  auto updater = UpdaterBuilder(config_with(std::make_shared<ScriptedHttp>())).build();
  ASSERT_TRUE(updater.ok());
  const struct {
    Json section;  // null: none
    bool critical;
    std::map<std::string, std::string> notes;
  } rows[] = {
      {nullptr, false, {}},
      {{{"critical", true}}, true, {}},
      {{{"critical", false}}, false, {}},
      {{{"critical", "true"}}, false, {}},
      {{{"critical", 1}}, false, {}},
      {"critical", false, {}},
      {Json::array({1}), false, {}},
      {{{"notes", "text instead of an object"}}, false, {}},
      {{{"notes", {{"en", "A"}, {"ja", 3}, {"ko", nullptr}, {"zh-tw", "Z"}}}},
       false,
       {{"en", "A"}, {"zh-tw", "Z"}}},
  };
  for (const auto& r : rows) {
    Json m = manifest("2.2.5404");
    // A null row leaves the section out entirely, distinct from a section that is present but
    // wrong.
    if (!r.section.is_null()) m["norvu"] = r.section;
    auto got = updater->read_manifest(m.dump());
    ASSERT_TRUE(got.ok() && got->has_value()) << r.section.dump();
    EXPECT_EQ((*got)->extras.critical, r.critical) << r.section.dump();
    EXPECT_EQ((*got)->extras.notes, r.notes) << r.section.dump();
  }
}

// Unlike the product section, the core fields must be present with the right type. Any defect
// fails the whole read.
TEST(UpdaterManifest, MissingFieldsAndWrongTypesAreClearErrors) {
  auto updater = UpdaterBuilder(config_with(std::make_shared<ScriptedHttp>())).build();
  ASSERT_TRUE(updater.ok());
  // Each edited body starts from a valid offered manifest, so exactly one defect is present.
  const auto edit = [](std::function<void(Json&)> f) {
    Json m = manifest("2.2.5404");
    f(m);
    return m.dump();
  };
  const struct {
    std::string name;
    std::string body;
    std::string error;
  } rows[] = {
      {"not JSON", "{\"version\": ", "the update manifest is not valid JSON (at byte 13)"},
      {"empty", "", "the update manifest is not valid JSON"},
      {"trailing data", manifest("2.2.5404").dump() + "x", "is not valid JSON"},
      {"not an object", "[1]", "the update manifest is not a JSON object"},
      {"no version", edit([](Json& m) { m.erase("version"); }),
       "the update manifest has no \"version\" text"},
      {"version a number", edit([](Json& m) { m["version"] = 2.2; }),
       "the update manifest has no \"version\" text"},
      {"version with a path", edit([](Json& m) { m["version"] = "2.2.5404/../../x"; }),
       "the update manifest's version \"2.2.5404/../../x\" is not a strict semantic version"},
      {"version with a line break", edit([](Json& m) { m["version"] = "9.9.9\nforged line"; }),
       "the update manifest's version \"9.9.9\\nforged line\" is not a strict"},
      {"version too long", edit([](Json& m) { m["version"] = "9.9.9-" + std::string(200, 'a'); }),
       "the update manifest's version \"9.9.9-aaaa"},
      {"notes a number", edit([](Json& m) { m["notes"] = 1; }),
       "the update manifest's \"notes\" is not a text"},
      {"pub_date an object", edit([](Json& m) { m["pub_date"] = Json::object(); }),
       "the update manifest's \"pub_date\" is not a text"},
      {"no platforms", edit([](Json& m) { m.erase("platforms"); }),
       "the update manifest has no \"platforms\" object"},
      {"platforms a list", edit([](Json& m) { m["platforms"] = Json::array(); }),
       "the update manifest has no \"platforms\" object"},
      {"another platform only", edit([](Json& m) {
         // The package for another target does not stand in for the configured one.
         m["platforms"] = {{"windows-x86_64", m["platforms"]["linux-x86_64"]}};
       }),
       "the update manifest has no package for linux-x86_64"},
      {"platform entry a text", edit([](Json& m) { m["platforms"]["linux-x86_64"] = "x"; }),
       "the update manifest has no package for linux-x86_64"},
      {"no url", edit([](Json& m) { m["platforms"]["linux-x86_64"].erase("url"); }),
       "the update manifest's package for linux-x86_64 has no \"url\" text"},
      {"empty url", edit([](Json& m) { m["platforms"]["linux-x86_64"]["url"] = ""; }),
       "has no \"url\" text"},
      {"no signature", edit([](Json& m) { m["platforms"]["linux-x86_64"].erase("signature"); }),
       "the update manifest's package for linux-x86_64 has no \"signature\" text"},
      {"signature a list",
       edit([](Json& m) { m["platforms"]["linux-x86_64"]["signature"] = Json::array(); }),
       "has no \"signature\" text"},
      {"signature with a line break", edit([](Json& m) {
         std::string s = signature_base64();
         // Breaking the signature text inside shows that it is decoded when the manifest is read,
         // not first at download.
         m["platforms"]["linux-x86_64"]["signature"] = s.substr(0, 40) + "\n" + s.substr(40);
       }),
       "the update manifest's signature for linux-x86_64 is unusable: "},
      {"signature of a key text",
       edit([](Json& m) { m["platforms"]["linux-x86_64"]["signature"] = key_base64(); }),
       "is unusable: "},
  };
  // Each body must fail outright rather than read as "nothing offered".
  for (const auto& r : rows) {
    auto got = updater->read_manifest(r.body);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_NE(got.error().find(r.error), std::string::npos) << r.name << ": " << got.error();
  }
}

// --- the check and the download over the client ------------------------------------------------

TEST(UpdaterCheck, AsksTheEndpointWithItsHeadersAndBounds) {
  auto http = std::make_shared<ScriptedHttp>();
  UpdaterConfig c = config_with(http);
  c.limits.check_deadline = 45s;
  c.limits.max_manifest_bytes = 4096;
  UpdaterBuilder b(c);
  ASSERT_TRUE(b.header(std::string(kChannelHeader), "beta").ok());
  // plain is built from c without the header or timeout and shows the defaults. b keeps its header
  // across the later timeout call.
  auto plain = UpdaterBuilder(c).build();
  b.timeout(8s);
  auto timed = b.build();
  ASSERT_TRUE(plain.ok() && timed.ok());

  const std::string body = manifest("2.2.5404").dump();
  // The first reply arrives in two chunks, so the check must join them before parsing. The second
  // reply serves plain's check.
  http->replies = {{200, {body.substr(0, 10), body.substr(10)}, {}}, {200, {body}, {}}};
  auto got = timed->check();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "2.2.5404");
  ASSERT_TRUE(plain->check().ok());

  // With one endpoint, each check makes exactly one request.
  ASSERT_EQ(http->requests.size(), 2u);
  const auto& r = http->requests[0];
  EXPECT_EQ(r.url, "https://releases.example/update.json");
  // The user agent is the configured name and version joined by '/'.
  EXPECT_EQ(r.user_agent, "norvu/2.2.5403");
  ASSERT_NE(header(r, "X-Norvu-Channel"), nullptr);
  EXPECT_EQ(*header(r, "X-Norvu-Channel"), "beta");
  ASSERT_NE(header(r, "Accept"), nullptr);
  EXPECT_EQ(*header(r, "Accept"), "application/json");
  // A builder timeout replaces check_deadline rather than adding to it. The connect timeout and
  // low-speed window pass through from the limits unchanged.
  EXPECT_EQ(r.bounds.deadline, 8000ms) << "the builder's time-out bounds the whole request";
  EXPECT_EQ(r.bounds.max_body_bytes, 4096u);
  EXPECT_EQ(r.bounds.connect_timeout, c.limits.connect_timeout);
  EXPECT_EQ(r.bounds.low_speed_window, c.limits.low_speed_window);
  EXPECT_EQ(http->requests[1].bounds.deadline, 45000ms) << "without one, the check deadline";
  // Headers belong to the builder that set them; the plain updater sends none.
  EXPECT_EQ(header(http->requests[1], "X-Norvu-Channel"), nullptr);
}

// 204 and a manifest at the running version both mean nothing offered. Any other non-2xx status, a
// redirect included, is an error naming the endpoint and status. An empty 200 body is invalid
// JSON, not "nothing".
TEST(UpdaterCheck, StatusesAndClientErrors) {
  auto http = std::make_shared<ScriptedHttp>();
  auto updater = UpdaterBuilder(config_with(http)).build();
  ASSERT_TRUE(updater.ok());
  const struct {
    ScriptedHttp::Reply reply;
    std::string error;  // empty: nothing offered
  } rows[] = {
      {{204, {}, {}}, ""},
      {{200, {manifest("2.2.5403").dump()}, {}}, ""},
      {{404, {"not found"}, {}}, "https://releases.example/update.json answered HTTP 404"},
      {{500, {}, {}}, "https://releases.example/update.json answered HTTP 500"},
      {{301, {}, {}}, "answered HTTP 301"},
      {{200, {"{\"vers"}, "the connection broke"}, "the connection broke"},
      {{200, {}, {}}, "the update manifest is not valid JSON"},
  };
  for (const auto& r : rows) {
    // Replies are replaced for each row so that no leftover reply carries into the next check.
    http->replies = {r.reply};
    auto got = updater->check();
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok()) << r.reply.status << ": " << got.error();
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got.ok()) << r.reply.status;
      EXPECT_NE(got.error().find(r.error), std::string::npos) << got.error();
    }
  }
}

class UpdaterDownload : public ::testing::Test {
 protected:
  // The updater built here is destroyed when SetUp returns, yet update_ still downloads, so an
  // offered Update holds what its download needs. max_package_bytes is set to 1234 so the
  // request's bound is easy to spot.
  void SetUp() override {
    UpdaterConfig c = config_with(http_);
    c.limits.max_package_bytes = 1234;
    UpdaterBuilder b(c);
    ASSERT_TRUE(b.header(std::string(kChannelHeader), "beta").ok());
    auto updater = b.build();
    ASSERT_TRUE(updater.ok());
    auto got = updater->read_manifest(manifest("2.2.5404").dump());
    ASSERT_TRUE(got.ok() && got->has_value());
    update_ = **got;
  }

  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  Update update_;
  norvu_test::ScratchDir dir_{"norvu-updater-unit"};
};

TEST_F(UpdaterDownload, TheRequestCarriesTheOfferedHeadersAndBounds) {
  // The result is ignored; the zero signature makes it fail, and only the request is inspected.
  http_->replies = {{200, {"package"}, {}}};
  (void)update_.download(dir_.path() / "p.part");
  ASSERT_EQ(http_->requests.size(), 1u);
  const auto& r = http_->requests[0];
  EXPECT_EQ(r.url, "https://releases.example/norvu.update");
  EXPECT_EQ(*header(r, "X-Norvu-Channel"), "beta");
  // A download asks for octet-stream where the check asked for JSON. Without a timeout it has no
  // deadline at all, unlike the check.
  EXPECT_EQ(*header(r, "Accept"), "application/octet-stream");
  EXPECT_EQ(r.bounds.max_body_bytes, 1234u);
  EXPECT_EQ(r.bounds.deadline, std::nullopt) << "no time-out was set";

  // Headers added to the Update itself are sent. An Accept among them, in any case, replaces the
  // default, and the new timeout of 3 seconds becomes the deadline.
  Update named = update_;
  named.headers.push_back({"accept", "application/x-norvu"});
  named.timeout = 3s;
  (void)named.download(dir_.path() / "p.part");
  ASSERT_EQ(http_->requests.size(), 2u);
  int accepts = 0;
  for (const auto& h : http_->requests[1].headers)
    accepts += (h.name == "Accept" || h.name == "accept");
  EXPECT_EQ(accepts, 1) << "the offered headers' own Accept is the only one";
  EXPECT_EQ(http_->requests[1].bounds.deadline, 3000ms);
}

// Each row first leaves a stale file at the destination. Whether the failure is a status, a broken
// transfer or a signature that does not verify after the whole body arrived, the destination must
// not exist afterwards, stale file included.
TEST_F(UpdaterDownload, NothingStaysBehindWhenItFails) {
  const struct {
    std::string name;
    ScriptedHttp::Reply reply;
    std::string error;
  } rows[] = {
      {"not found", {404, {}, {}}, "https://releases.example/norvu.update answered HTTP 404"},
      {"broken midway", {200, {"half of it"}, "the connection broke"}, "the connection broke"},
      {"signature does not verify",
       {200, {"the whole package"}, {}},
       "the package from https://releases.example/norvu.update failed the signature check: "},
  };
  for (const auto& r : rows) {
    const fs::path dest = dir_.path() / "norvu-2.2.5404.part";
    { std::ofstream(dest) << "an earlier, partial file"; }
    http_->replies = {r.reply};
    auto got = update_.download(dest);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_NE(got.error().find(r.error), std::string::npos) << r.name << ": " << got.error();
    EXPECT_FALSE(fs::exists(dest)) << r.name;
  }
}

// A symbolic link at the destination is refused before any request is made. The file it points to
// keeps its contents.
TEST_F(UpdaterDownload, NeverWritesThroughALink) {
  const fs::path target = dir_.path() / "elsewhere";
  { std::ofstream(target) << "keep me"; }
  const fs::path dest = dir_.path() / "norvu-2.2.5404.part";
  fs::create_symlink(target, dest);
  http_->replies = {{200, {"package"}, {}}};
  auto got = update_.download(dest);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("cannot write " + dest.string()), std::string::npos) << got.error();
  EXPECT_TRUE(http_->requests.empty()) << "nothing is fetched that cannot be written";
  EXPECT_EQ(norvu_test::read_file(target), "keep me");
}

// A default-constructed Update has no updater behind it. Download and install both refuse with the
// same message, and install reports it through message.
TEST(UpdaterUpdate, AnUpdateMadeByHandHasNoUpdaterBehindIt) {
  Update u;
  u.version = "2.2.5404";
  auto d = u.download("/nonexistent/x.part");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "the update was not offered by an updater");
  EXPECT_EQ(u.install("/nonexistent/x").message, "the update was not offered by an updater");
}

}  // namespace
}  // namespace norvu_lib::update
