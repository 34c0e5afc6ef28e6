// Minisign texts read as the minisign tool reads them, and data checked against them. The fixtures
// were made once with the minisign tool from a throw-away key pair whose secret half was deleted;
// the expectations of the text tables are what the tool answered for the same texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/minisign.h"
#include "config/embedded.h"
#include "support/engine_control.h"
#include "support/minisign_texts.h"

namespace norvu_lib::minisign {
namespace {

namespace fs = std::filesystem;
using namespace norvu_test::minisign_texts;

constexpr std::string_view kKeyFile =
    "untrusted comment: minisign public key 4CFA7AE07C1AD34F\n"
    "RWRP0xp84Hr6TKQGDdwmE+dPZnYLnq1a+HrQdM87Ce4FhT59zmvC9rIK\n";
constexpr std::string_view kKeyLine = "RWRP0xp84Hr6TKQGDdwmE+dPZnYLnq1a+HrQdM87Ce4FhT59zmvC9rIK";
constexpr std::string_view kKeyId = "4CFA7AE07C1AD34F";
constexpr std::string_view kOtherKeyFile =
    "untrusted comment: minisign public key 814A0CD8330B77F7\n"
    "RWT3dwsz2AxKgdcahAgeNUkU4wkssc0Lb2Cqxt56iJsbXLXJavxhnHRB\n";

constexpr std::string_view kData = "norvu signed data\n";
constexpr std::string_view kPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RURP0xp84Hr6TJfkDrLLxYPbwFnLuwcEZKX9Ib4HO8GWj/"
    "N9rVeJznHS4mt4rVLzac6dcp4R3yWpOnLzNxB+kaDVgVUo2ahS"
    "hQw=\n"
    "trusted comment: timestamp:1700000000\tfile:data\thashed\n"
    "TAWU6QWd2EAYUmDOWIc9Q4j2qXB7gUYYwsrESmhNoLpZr9DTrhZuws35gWisNncqXtMlY3SiQcRYoo2S4f7jBA==\n";
constexpr std::string_view kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRP0xp84Hr6TC9Y4Ifl7zwuCjGSHiWvtisNZLgs6rf3zES82qNaXIS7n2qMmeMJdhrPdMx3566NShf6OvbpYpV2CDq9Th"
    "0k"
    "iAA=\n"
    "trusted comment: timestamp:1700000000\tfile:data\n"
    "E9jKBJf0T+ONkoGuIlaRUjN6b82DFDmyL24j6QBM8U/RbPVBuuzxbSA2/fBmFOqWavU9zD+YpFJ7Oj3O69cNCA==\n";
constexpr std::string_view kByOtherKey =
    "untrusted comment: signature from minisign secret key\n"
    "RUT3dwsz2AxKgbgHlks11eA2Hkw6NJfRZZ5AqBbbKEUQz6mwaYM7/"
    "UM+Eyy3lTEz9a9pLqozT1q9MSnXJYE7nLcRJrsP1cce"
    "SAs=\n"
    "trusted comment: by another key\n"
    "2uSKthtiuMJLlh8MDvAGl7rB8d3RqkhaAo1NcHoaPXQgCvmVVDe4+uyUPPxRo+o53hkr14LqtY5p8cQdw2ciDA==\n";

// Over the empty file, and over kPatternSize bytes of pattern_byte (a few read chunks and a tail).
constexpr std::string_view kEmptyLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRP0xp84Hr6TE3J9zqMac+FG2OGIIreHSjsd9rJUBAXNoEoUhvcvhQPeA6SMzIqMGCGo/FtsZAFGdfG5HDcsmks/"
    "r5s48qS"
    "qAU=\n"
    "trusted comment: empty legacy\n"
    "5eVQ8VqANZmBmzoPjqLtRShWIYokO2YoHdG860LRlKF/1+c1lZfD66mGEFI1W+KcE3lYIBc1F7C5p/A06wiDBg==\n";
constexpr std::string_view kEmptyPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RURP0xp84Hr6TEubN9QDDueke5JPIGSOaD54RpusC0hJFdGTUEqtyk8ntLIWHYD8wOHodrkgOnWBlWm03A4P7MDCIAxRK3"
    "QW"
    "zg4=\n"
    "trusted comment: empty hashed\n"
    "zB4AG0PZQ+W099s/Li8rsAEf4VIgSXVYYiX7qgwa7O6dXtyWLFruAuNUqkg06JCg0emD/gxe2peI7v4i6wOvAw==\n";
constexpr std::size_t kPatternSize = 3 * (std::size_t{1} << 20) + 7;
constexpr std::string_view kPatternPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RURP0xp84Hr6TNwgE9FjT6lWgVFW//"
    "mQY0KXwCV9UIHEiYvA0zzfYQs6+CWwqOO83cgO3s4vHV+KUacBnmm5GVtUrdJTn5yV"
    "FAE=\n"
    "trusted comment: pattern hashed\n"
    "7WlouFwpPWD5h4F1lwYiNBJzvZ1mCi1u1z4DHM0vgiCsxCPm0qEo7bYNLis3OUeFfhLd/R1ZZrJz7WTHmvRNCA==\n";
constexpr std::string_view kPatternLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRP0xp84Hr6TEUhdZBTPqG6EWzDuiGBSSl19JR/"
    "nD9gpZjfgLAWMkVk1NzlJhg6x8yds4Fu4sbT3rs1wQUcE6471oMtEnA9"
    "IwY=\n"
    "trusted comment: pattern legacy\n"
    "OU9flfSXmSZdw8/4VEGO58c8LMi89EmCAAiful6GH60DCdAAxHw/b2fzj2Xvtkw/xXJhevRaustNfx5WCsCTBw==\n";

char pattern_byte(std::size_t i) {
  return static_cast<char>((i * 31) % 251);
}

std::string pattern() {
  std::string out(kPatternSize, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(i);
  return out;
}

PublicKey key_a() {
  return PublicKey::parse(kKeyFile).value();
}

// Every row is decoded once; accepted rows must give exactly the listed bytes, and refused rows
// must name the listed reason, so each refusal reason is tied to one spelling of the text.
TEST(MinisignBase64, OnlyTheCanonicalFormDecodes) {
  // One row of the table; a row with no decoded value must be refused for the reason given in why.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> decoded;  // none: refused
    std::string_view why = {};                // a part of the error text
  };
  // Worked example of the stray-bit rule: in "QR==", Q is 16 (010000) and R is 17 (010001), so the
  // first byte is 01000001 ('A') and the leftover four bits 0001 are not zero, which is why the
  // row is refused. "+/+/" reaches the alphabet's last two values, 62 and 63.
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QR==", std::nullopt, "non-zero bits after the last byte"},
      {"QUJ=", std::nullopt, "non-zero bits after the last byte"},
      {"QQ", std::nullopt, "padding"},
      {"QQ=", std::nullopt, "padding"},
      {"QQ===", std::nullopt, "padding"},
      {"Q===", std::nullopt, "padding"},
      {"QUJDQQ", std::nullopt, "padding"},
      {"QQ==QUJD", std::nullopt, "padding inside the text"},
      {"QUJD\n", std::nullopt, "white space or a line break"},
      {"QU\nJD", std::nullopt, "white space or a line break"},
      {"QUJD\r\n", std::nullopt, "white space or a line break"},
      {" QUJD", std::nullopt, "white space or a line break"},
      {"QUJ-", std::nullopt, "outside the standard base64 alphabet"},
      {"QUJ_", std::nullopt, "outside the standard base64 alphabet"},
      {std::string_view("QU\0D", 4), std::nullopt, "outside the standard base64 alphabet"},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64(c.text);
    if (c.decoded) {
      // ASSERT inside the loop stops the whole test at the first row that fails, so later rows are
      // not reported.
      ASSERT_TRUE(got.ok()) << "[" << c.text << "] " << got.error();
      EXPECT_EQ(*got, *c.decoded) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << "[" << c.text << "] decoded";
      EXPECT_NE(got.error().find(c.why), std::string::npos) << c.text << ": " << got.error();
      // rfind with a start position of 0 is a prefix check: every refusal, whatever its reason,
      // must begin with "not canonical base64: ".
      EXPECT_EQ(got.error().rfind("not canonical base64: ", 0), 0u) << got.error();
    }
  }
}

TEST(MinisignKeyId, PrintedMostSignificantByteFirst) {
  EXPECT_EQ(key_id_hex(key_a().key_id()), kKeyId);
  // The eight bytes print in reverse order, so the last stored byte 0xef leads the text and the
  // first stored byte 0x01 ends it.
  EXPECT_EQ(key_id_hex(KeyId{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}), "EFCDAB8967452301");
}

// Key files are read by their lines' roles, never by their lengths.
TEST(MinisignPublicKey, KeyTextsAsTheToolReadsThem) {
  // The first line of the tool-written key file, reused so that each variant only changes what its
  // row is about.
  const std::string comment = lines_of(kKeyFile)[0];
  const std::string line(kKeyLine);
  struct Case {
    std::string name;
    std::string text;
    // An accepted row must give the same key id and the same key bytes as key_a, checked in the
    // loop below.
    std::string_view error;  // empty: accepted with the fixture's key
  };
  // The 1022/1023-byte comment rows mark the longest comment line accepted. A bare key line is
  // accepted, but the same line followed by a line end is taken as a comment with no key line
  // after it.
  const std::vector<Case> cases = {
      {"as the tool writes it", std::string(kKeyFile), {}},
      {"the configured form: a 56-character comment",
       "untrusted comment: minisign public key: 4CFA7AE07C1AD34F\n" + line + "\n",
       {}},
      {"a bare key line", line, {}},
      {"CRLF line ends", comment + "\r\n" + line + "\r\n", {}},
      {"no line end after the key", comment + "\n" + line, {}},
      {"lines after the key", std::string(kKeyFile) + "more\n\n", {}},
      {"any comment line", "hello\n" + line + "\n", {}},
      {"an empty comment line", "\n" + line + "\n", {}},
      {"a 1022-byte comment line", std::string(1022, 'c') + "\n" + line + "\n", {}},
      {"text after a CR on the key line", comment + "\n" + line + "\rjunk\n", {}},
      {"text after a NUL on the key line", comment + "\n" + line + std::string("\0junk\n", 6), {}},
      {"a 1023-byte comment line", std::string(1023, 'c') + "\n" + line + "\n",
       "comment line is longer than 1022 bytes"},
      {"only a comment line", comment + "\n", "no key line"},
      {"a bare key with a line end", line + "\n", "no key line"},
      {"a space after the key", comment + "\n" + line + " \n", "white space"},
      {"a bare key with a space", " " + line, "white space"},
      {"the key line broken in two", comment + "\n" + line.substr(0, 30) + "\n" + line.substr(30),
       "not base64 of 42 bytes"},
      {"a short key", comment + "\n" + line.substr(0, 52) + "\n", "not base64 of 42 bytes"},
      {"padding after the key", comment + "\n" + line + "=\n", "not base64 of 42 bytes"},
      {"another algorithm",
       comment + "\n" + rewrite_field(line, [](std::string& b) { b[1] = 'D'; }) + "\n",
       "unsupported key algorithm"},
      {"empty", "", "not base64 of 42 bytes"},
  };
  for (const auto& c : cases) {
    const auto key = PublicKey::parse(c.text);
    // A row with no error text must parse to the fixture's key; any other key or id fails here.
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error();
      EXPECT_EQ(key_id_hex(key->key_id()), kKeyId) << c.name;
      EXPECT_EQ(key->key(), key_a().key()) << c.name;
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      // Every refused key text carries this prefix, and its specific reason follows it.
      EXPECT_EQ(key.error().rfind("malformed public key: ", 0), 0u) << key.error();
      EXPECT_NE(key.error().find(c.error), std::string::npos) << c.name << ": " << key.error();
    }
  }
}

TEST(MinisignPublicKey, TheConfiguredKeyReads) {
  // The embedded value is base64 of a whole key file, comment line included, not of the key line
  // alone.
  const std::string_view configured = config::embedded::update_pubkey();
  const auto key = PublicKey::parse_base64(configured);
  ASSERT_TRUE(key.ok()) << key.error();
  // 114 decoded bytes are the two 57-byte lines of a key file, each holding 56 characters and a
  // line feed.
  const std::string text = decode_base64(configured).value();
  EXPECT_EQ(text.size(), 114u);
  EXPECT_NE(text.find(key_id_hex(key->key_id())), std::string::npos)
      << "the comment line names the key's id";
}

TEST(MinisignPublicKey, Base64FormIsStrict) {
  const std::string encoded = encode_base64(kKeyFile);
  ASSERT_TRUE(PublicKey::parse_base64(encoded).ok());

  // A line break after 76 characters mimics wrapped base64 output, and the strict form refuses it.
  const std::string wrapped = encoded.substr(0, 76) + "\n" + encoded.substr(76);
  const std::pair<std::string, std::string_view> refused[] = {
      {wrapped, "not canonical base64: it holds white space or a line break"},
      {encoded + "\n", "not canonical base64: it holds white space or a line break"},
      {encode_base64(std::string(kKeyFile) + "\xff"), "not valid UTF-8"},
      {"", "not base64 of 42 bytes"},
  };
  for (const auto& [text, why] : refused) {
    const auto key = PublicKey::parse_base64(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_NE(key.error().find(why), std::string::npos) << key.error();
  }
}

// Each row changes the prehashed fixture's lines; the verdict over the fixture's data is the one
// the tool gave for the same text.
TEST(MinisignSignature, SignatureTextsAsTheToolReadsThem) {
  // The lines in order are the untrusted comment, the signature, the trusted comment and the
  // global signature, so L[0] to L[3] are addressed by those roles below.
  const auto L = lines_of(kPrehashed);
  // The text after the 17-byte "trusted comment: " prefix; every accepted row must give back
  // exactly this, so text after a CR on that line is cut off.
  const std::string comment = "timestamp:1700000000\tfile:data\thashed";
  struct Case {
    std::string name;
    std::string text;
    std::string_view error;  // empty: parsed and verified
  };
  // The lambda copies the fixture's lines, replaces the one at index i and joins them again, so
  // each row differs from the fixture in one line only.
  const auto with = [&](std::size_t i, const std::string& line) {
    auto l = L;
    l[i] = line;
    return join(l);
  };
  // The signature line holds 100 characters: 74 bytes form 24 full groups plus one group of 2
  // bytes, which ends in one '='. One CR more is accepted, but two CRs reach 102 and pass the
  // 101-byte limit. The global line holds 88 characters for 64 bytes, ending in "==", so substr(0,
  // 86) removes both padding signs.
  const std::vector<Case> cases = {
      {"as the tool writes it", join(L), {}},
      {"CRLF line ends", join(L, "\r\n"), {}},
      {"no line end after the last line", join(L).substr(0, join(L).size() - 1), {}},
      {"lines after the global signature", join(L) + "\nmore\n", {}},
      {"an empty untrusted comment", with(0, "untrusted comment: "), {}},
      {"a 1022-byte untrusted comment line",
       with(0, L[0] + std::string(1022 - L[0].size(), 'x')),
       {}},
      {"stray bits after the signature", with(1, with_stray_bits(L[1])), {}},
      {"stray bits after the global signature", with(3, with_stray_bits(L[3])), {}},
      {"text after a CR in the trusted comment", with(2, L[2] + "\rappended"), {}},
      {"text after a CR in the untrusted comment", with(0, L[0] + "\rappended"), {}},
      {"text after a CR on the global line", with(3, L[3] + "\rappended"), {}},
      {"text after a NUL on the global line", with(3, L[3] + std::string("\0x", 2)), {}},
      {"CR-only line ends", join(L, "\r"), "untrusted comment line has no line end"},
      {"a 1023-byte untrusted comment line", with(0, L[0] + std::string(1023 - L[0].size(), 'x')),
       "longer than 1022 bytes"},
      {"another first line", with(0, "signature"), "does not start with \"untrusted comment: \""},
      {"a NUL in the untrusted comment", with(0, L[0] + std::string("\0", 1)), "NUL"},
      {"two CRs after the signature", with(1, L[1] + "\r\r"), "longer than 101 bytes"},
      {"a space after the signature", with(1, L[1] + " "), "white space"},
      {"the signature broken in two", join({L[0], L[1].substr(0, 50), L[1].substr(50), L[2], L[3]}),
       "the signature line is not base64 of 74 bytes"},
      {"the signature without padding", with(1, L[1].substr(0, 99)), "padding"},
      {"the signature with extra padding", with(1, L[1] + "="), "padding"},
      {"a character outside the alphabet", with(1, L[1].substr(0, 5) + "-" + L[1].substr(6)),
       "outside the standard base64 alphabet"},
      {"the global signature without padding", with(3, L[3].substr(0, 86)), "padding"},
      {"the global signature broken in two",
       join({L[0], L[1], L[2], L[3].substr(0, 40), L[3].substr(40)}), "not base64 of 64 bytes"},
      {"another algorithm", with(1, rewrite_field(L[1], [](std::string& b) { b[1] = 'E'; })),
       "unsupported signature algorithm"},
      {"no space after the trusted prefix", with(2, "trusted comment:" + comment),
       "does not start with \"trusted comment: \""},
      {"a NUL in the trusted comment", with(2, L[2] + std::string("\0", 1)), "NUL"},
      {"an 8191-byte trusted comment line", with(2, L[2] + std::string(8191 - L[2].size(), 'x')),
       "longer than 8190 bytes"},
      {"no global signature", join({L[0], L[1], L[2]}), "not base64 of 64 bytes"},
      {"no line end after the trusted comment", join({L[0], L[1]}) + L[2],
       "trusted comment line has no line end"},
      {"empty", "", "untrusted comment line has no line end"},
  };
  const PublicKey key = key_a();
  for (const auto& c : cases) {
    const auto sig = Signature::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
      EXPECT_EQ(sig->trusted_comment(), comment) << c.name;
      // Accepted rows are also checked against kData, so a change that parses but alters what is
      // signed would fail here.
      const Status verdict = verify_bytes(key, *sig, kData);
      EXPECT_TRUE(verdict.ok()) << c.name << ": " << verdict.error();
    } else {
      ASSERT_FALSE(sig.ok()) << c.name;
      EXPECT_EQ(sig.error().rfind("malformed signature: ", 0), 0u) << sig.error();
      EXPECT_NE(sig.error().find(c.error), std::string::npos) << c.name << ": " << sig.error();
    }
  }
  // Past the tool's longest line, a trusted comment of the longest accepted line reads whole.
  const auto longest = Signature::parse(with(2, L[2] + std::string(8190 - L[2].size(), 'x')));
  ASSERT_TRUE(longest.ok()) << longest.error();
  // 8190 bytes minus the 17-byte "trusted comment: " prefix leaves 8173 bytes of comment, so
  // nothing is cut off.
  EXPECT_EQ(longest->trusted_comment().size(), 8190u - 17u);
}

TEST(MinisignSignature, Base64FormIsStrict) {
  // The whole four-line text is base64-encoded as one string, the form the parse_base64 entry
  // point takes.
  const std::string encoded = encode_base64(kLegacy);
  const auto sig = Signature::parse_base64(encoded);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(sig->algorithm(), Algorithm::Legacy);
  EXPECT_TRUE(verify_bytes(key_a(), *sig, kData).ok());

  // A text whose base64 ends in "==" (four bits after its last byte); lines after the fourth are
  // ignored, so the added line feeds leave the signature as it is.
  std::string padded(kLegacy);
  while (padded.size() % 3 != 1) padded += "\n";
  ASSERT_TRUE(Signature::parse_base64(encode_base64(padded)).ok());
  const std::string stray = with_stray_bits(encode_base64(padded));
  const std::pair<std::string, std::string_view> refused[] = {
      {encoded.substr(0, 76) + "\n" + encoded.substr(76), "white space or a line break"},
      {encoded.substr(0, encoded.size() - 1), "padding"},
      {stray, "non-zero bits after the last byte"},
      {encode_base64(std::string(kLegacy) + "\xc3"), "not valid UTF-8"},
      {encode_base64(kKeyFile), "the signature line is not base64 of 74 bytes: it decodes to 42"},
  };
  for (const auto& [text, why] : refused) {
    const auto parsed = Signature::parse_base64(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().rfind("malformed signature: ", 0), 0u) << parsed.error();
    EXPECT_NE(parsed.error().find(why), std::string::npos) << parsed.error();
  }
}

TEST(MinisignVerify, VerdictsAndWhatTheySay) {
  const auto P = lines_of(kPrehashed);
  const auto LG = lines_of(kLegacy);
  // Unlike the lambda in the text test, this one takes the lines by value, so one helper serves
  // both the prehashed and the legacy fixture.
  const auto with = [](std::vector<std::string> l, std::size_t i, const std::string& line) {
    l[i] = line;
    return join(l);
  };
  std::string flipped(kData);
  // Index 3 of "norvu signed data\n" is 'v' (0x76); XOR with 1 gives 'w', a one-bit change of the
  // signed data.
  flipped[3] ^= 0x01;
  struct Case {
    std::string name;
    std::string_view key;
    std::string sig;
    std::string data;
    std::string_view error;  // empty: verified
    // The algorithm is checked only on the rows that set it; the other rows test verdicts alone.
    std::optional<Algorithm> algorithm = {};
  };
  // Flipping bit 0 of byte 2 turns the reported id's last digits from 4F into 4E. The key id
  // therefore starts at byte 2 and its lowest byte is printed last. Writing the other key's id
  // there gets past the id check, so that row fails on the signature itself and not as "wrong
  // key".
  const std::vector<Case> cases = {
      {"prehashed",
       kKeyFile,
       std::string(kPrehashed),
       std::string(kData),
       {},
       Algorithm::Prehashed},
      {"legacy", kKeyFile, std::string(kLegacy), std::string(kData), {}, Algorithm::Legacy},
      {"empty data, legacy", kKeyFile, std::string(kEmptyLegacy), "", {}},
      {"empty data, prehashed", kKeyFile, std::string(kEmptyPrehashed), "", {}},
      {"made with another key", kKeyFile, std::string(kByOtherKey), std::string(kData),
       "wrong key: the signature was made with key id 814A0CD8330B77F7, the public key's id is "
       "4CFA7AE07C1AD34F"},
      {"checked with another key", kOtherKeyFile, std::string(kPrehashed), std::string(kData),
       "wrong key"},
      {"an altered key id", kKeyFile,
       with(P, 1, rewrite_field(P[1], [](std::string& b) { b[2] ^= 0x01; })), std::string(kData),
       "wrong key: the signature was made with key id 4CFA7AE07C1AD34E"},
      {"another key's id on a signature", kOtherKeyFile,
       with(P, 1,
            rewrite_field(P[1],
                          [&](std::string& b) {
                            // The other key's id is copied over bytes 2 to 9 of the signature
                            // field, the bytes the id check compares.
                            const auto other = PublicKey::parse(kOtherKeyFile).value().key_id();
                            std::copy(other.begin(), other.end(), b.begin() + 2);
                          })),
       std::string(kData), "bad signature: the data does not match the signature"},
      {"a flipped data byte, prehashed", kKeyFile, std::string(kPrehashed), flipped,
       "bad signature: the data does not match the signature"},
      {"a flipped data byte, legacy", kKeyFile, std::string(kLegacy), flipped, "bad signature"},
      {"a byte more", kKeyFile, std::string(kPrehashed), std::string(kData) + "x", "bad signature"},
      {"a flipped signature byte", kKeyFile,
       with(P, 1, rewrite_field(P[1], [](std::string& b) { b[40] ^= 0x01; })), std::string(kData),
       "bad signature"},
      {"a legacy signature marked prehashed", kKeyFile,
       with(LG, 1, rewrite_field(LG[1], [](std::string& b) { b[1] = 'D'; })), std::string(kData),
       "bad signature"},
      {"a prehashed signature marked legacy", kKeyFile,
       with(P, 1, rewrite_field(P[1], [](std::string& b) { b[1] = 'd'; })), std::string(kData),
       "bad signature"},
      {"an altered trusted comment", kKeyFile,
       with(P, 2, "trusted comment: timestamp:1700000001\tfile:data\thashed"), std::string(kData),
       "bad trusted comment signature: the trusted comment or its signature was altered"},
      {"a trusted comment with a space more", kKeyFile, with(P, 2, P[2] + " "), std::string(kData),
       "bad trusted comment signature"},
      {"an altered global signature", kKeyFile,
       with(P, 3, rewrite_field(P[3], [](std::string& b) { b[10] ^= 0x80; })), std::string(kData),
       "bad trusted comment signature"},
      {"another signature's global signature", kKeyFile, with(P, 3, lines_of(kEmptyPrehashed)[3]),
       std::string(kData), "bad trusted comment signature"},
  };
  // Every key and signature in this table must parse, so each error row fails only in
  // verify_bytes.
  for (const auto& c : cases) {
    const auto key = PublicKey::parse(c.key);
    ASSERT_TRUE(key.ok()) << key.error();
    const auto sig = Signature::parse(c.sig);
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    if (c.algorithm) {
      EXPECT_EQ(sig->algorithm(), *c.algorithm) << c.name;
    }
    const Status verdict = verify_bytes(*key, *sig, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict.ok()) << c.name << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict.ok()) << c.name;
      EXPECT_NE(verdict.error().find(c.error), std::string::npos)
          << c.name << ": " << verdict.error();
    }
  }
}

class MinisignFile : public ::testing::Test {
 protected:
  // Binary mode writes the bytes unchanged, line ends included, so the file holds exactly what the
  // signature covers.
  fs::path write(const std::string& name, std::string_view bytes) {
    const fs::path p = dir_.path() / name;
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  norvu_test::ScratchDir dir_{"norvu-minisign"};
};

// Files larger than one read chunk, with a tail, and empty files verify as their bytes do.
TEST_F(MinisignFile, AFileVerifiesAsItsBytes) {
  const PublicKey key = key_a();
  std::string big = pattern();
  // The pattern file is 3145735 bytes long: three whole MiB and a 7-byte tail.
  const fs::path big_file = write("pattern", big);
  const fs::path empty_file = write("empty", "");
  // The last byte is flipped and then restored two lines down, so the "flipped" file differs from
  // the pattern in one byte only.
  big[kPatternSize - 1] ^= 0x01;
  const fs::path big_last_flipped = write("pattern-last-flipped", big);
  big[kPatternSize - 1] ^= 0x01;
  // Byte 1048581 lies inside the second MiB, away from both the start of the file and its tail.
  big[(std::size_t{1} << 20) + 5] ^= 0x01;
  const fs::path big_flipped = write("pattern-flipped", big);

  struct Case {
    std::string_view sig;
    fs::path file;
    bool valid;
  };
  // The last two rows pair a signature with data of another length (3145735 bytes against 0), in
  // both directions.
  const Case cases[] = {
      {kPatternPrehashed, big_file, true},          {kPatternLegacy, big_file, true},
      {kEmptyPrehashed, empty_file, true},          {kEmptyLegacy, empty_file, true},
      {kPatternPrehashed, big_flipped, false},      {kPatternLegacy, big_flipped, false},
      {kPatternPrehashed, big_last_flipped, false}, {kPatternLegacy, big_last_flipped, false},
      {kPatternPrehashed, empty_file, false},       {kEmptyLegacy, big_file, false},
  };
  for (const auto& c : cases) {
    const auto sig = Signature::parse(c.sig);
    ASSERT_TRUE(sig.ok()) << sig.error();
    const Status verdict = verify_file(key, *sig, c.file);
    EXPECT_EQ(verdict.ok(), c.valid) << c.file << " " << sig->trusted_comment() << ": "
                                     << (verdict.ok() ? "verified" : verdict.error());
    // The prefix is checked only when the verdict correctly fails; a wrong verdict was already
    // reported above.
    if (!c.valid && !verdict.ok()) {
      EXPECT_EQ(verdict.error().rfind("bad signature: ", 0), 0u) << verdict.error();
    }
  }
}

TEST_F(MinisignFile, UnreadableFilesAreErrorsNotVerdicts) {
  const PublicKey key = key_a();
  const Signature sig = Signature::parse(kPrehashed).value();
  const fs::path missing = dir_.path() / "missing";
  // A missing file gives the open error together with the system's error text, and a directory is
  // refused as not being a regular file. Neither counts as a verdict on the data.
  const std::pair<fs::path, std::string> cases[] = {
      {missing, "cannot open " + missing.string() + ": No such file or directory"},
      {dir_.path(), dir_.path().string() + " is not a regular file"},
  };
  for (const auto& [path, error] : cases) {
    const Status verdict = verify_file(key, sig, path);
    ASSERT_FALSE(verdict.ok()) << path;
    EXPECT_EQ(verdict.error(), error);
  }
  // A foreign key is refused before the file is opened.
  const Status foreign = verify_file(PublicKey::parse(kOtherKeyFile).value(), sig, missing);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().rfind("wrong key: ", 0), 0u) << foreign.error();
}

}  // namespace
}  // namespace norvu_lib::minisign
