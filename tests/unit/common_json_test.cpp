// The JSON readers for outside text: the lenient one for peers' messages, the strict one for
// records another process writes, and the record file reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace nl = norvu_lib;

// Builds levels opening brackets followed by as many closing ones: nested(2) is "[[]]", an array
// nested exactly levels deep.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ParseJson, ValuesAsABrowserReadsThemAndErrorsForEverythingElse) {
  struct Row {
    std::string text;
    std::optional<std::string> want;  // the value dumped back; none: an error
  };
  // dump() writes keys sorted, so "b" comes after "a". A repeated key keeps its last value at
  // every depth. Whitespace around a value is allowed, but trailing text or a second value is
  // refused. A nest of exactly kMaxJsonDepth levels is accepted and one more is refused.
  const Row rows[] = {
      {R"({"b":1,"a":[true,null,"가"]})", R"({"a":[true,null,"가"],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a repeated key keeps its last value
      {R"({"o":{"k":1,"k":{"x":1}},"p":[{"k":0,"k":1}]})", R"({"o":{"k":{"x":1}},"p":[{"k":1}]})"},
      {" \n 7 \t", "7"},
      {R"("")", R"("")"},
      {"{} x", std::nullopt},  // trailing data
      {"{}{}", std::nullopt},
      {R"({"a":)", std::nullopt},
      {"", std::nullopt},
      {"[1,]", std::nullopt},
      {nested(nl::kMaxJsonDepth), nested(nl::kMaxJsonDepth)},
      {nested(nl::kMaxJsonDepth + 1), std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = nl::parse_json(r.text);
    if (r.want) {
      // Output is cut to 80 characters, so the deep rows do not flood a failure message.
      ASSERT_TRUE(got.ok()) << r.text.substr(0, 80) << ": " << got.error();
      EXPECT_EQ(got->dump(), *r.want) << r.text.substr(0, 80);
    } else {
      ASSERT_FALSE(got.ok()) << r.text.substr(0, 80);
      EXPECT_FALSE(got.error().empty());
    }
  }
  // 100,000 levels gives the depth message rather than a crash or a syntax error. The message
  // names 512 levels.
  auto deep = nl::parse_json(nested(100000));
  ASSERT_FALSE(deep.ok()) << "a deep nest is refused before it is built";
  EXPECT_EQ(deep.error(), "nesting deeper than 512 levels");
}

TEST(ParseJsonStrict, RepeatedKeysAndAByteOrderMarkMakeTheTextUnreadable) {
  struct Row {
    std::string text;
    const char* error;  // nullptr: read
  };
  const Row rows[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", nullptr},  // the same key in other objects
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"o":{"x":1,"y":2,"x":3}})", "duplicate field `x`"},
      {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1 (byte order mark)"},
      {R"({"a":1} {"a":1})", ""},  // any text
  };
  for (const auto& r : rows) {
    auto got = nl::parse_json_strict(r.text);
    if (r.error == nullptr) {
      ASSERT_TRUE(got.ok()) << r.text << ": " << got.error();
      // A text the strict reader accepts must give the same value as the lenient reader.
      EXPECT_EQ(got->dump(), nl::parse_json(r.text)->dump());
    } else {
      ASSERT_FALSE(got.ok()) << r.text;
      // An empty expected error means only the failure is checked, not its wording.
      if (*r.error) {
        EXPECT_EQ(got.error(), r.error) << r.text;
      }
    }
  }
}

TEST(ReadJsonFile, ARegularFileUnderTheCapReadStrictly) {
  norvu_test::ScratchDir dir;
  const fs::path file = dir.path() / "record.json";
  std::ofstream(file) << R"({"name":"가","n":1})";
  // The record is 20 bytes ("가" takes 3 in UTF-8). It passes a cap of 64 but fails a cap of 10
  // with the bounded read's own message.
  auto got = nl::read_json_file(file, 64);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(nl::string_field(*got, "name").value_or("?"), "가");

  auto big = nl::read_json_file(file, 10);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "file too large");

  const fs::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is refused by its type before any read, so the call cannot wait for a writer.
  auto pipe = nl::read_json_file(fifo, 64);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error(), "not a regular file");

  // The stream truncates, so the file now holds only the 19-byte object with the repeated key. Its
  // error comes from the strict parse.
  std::ofstream(file) << R"({"name":1,"name":2})";
  auto twice = nl::read_json_file(file, 64);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "duplicate field `name`");
}

TEST(ObjectKeysInOrder, TheKeysOfTheObjectThePathNamesAsTheTextGivesThem) {
  using Keys = std::vector<std::string>;
  const struct {
    const char* text;
    std::vector<std::string_view> path;
    Keys keys;
  } rows[] = {
      {R"({"b":1,"a":2,"c":3})", {}, Keys{"b", "a", "c"}},
      {R"({"cmd":"x","args":{"request":{"t":1,"p":{"z":0,"y":0},"m":[{"q":1}]}}})",
       {"args", "request"},
       Keys{"t", "p", "m"}},
      // A key given twice keeps its first place.
      {R"({"args":{"b":1,"a":2,"b":3}})", {"args"}, Keys{"b", "a"}},
      // Objects of the same name elsewhere, or deeper, are not the one the path names.
      {R"({"x":{"args":{"k":1}},"args":{"j":{"args":{"i":1}},"h":2}})", {"args"}, Keys{"j", "h"}},
      {R"({"args":[{"a":1}]})", {"args"}, Keys{}},
      {R"({"args":"text"})", {"args"}, Keys{}},
      {R"({"other":{}})", {"args"}, Keys{}},
      {R"([{"a":1}])", {"a"}, Keys{}},
      {R"({"args":{"a":1,"b":)", {"args"}, Keys{"a", "b"}},  // as far as it could be read
      {"not json", {}, Keys{}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(nl::object_keys_in_order(row.text, row.path), row.keys) << row.text;
  }
}

TEST(StringField, MissingAndMistypedFieldsAreNamed) {
  // Each failed getter names the type it found, the type it wanted and the field.
  auto doc = nl::parse_json_strict(R"({"s":"x","n":5,"z":null,"a":[]})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(nl::string_field(*doc, "s").value_or("?"), "x");
  struct Row {
    const char* key;
    const char* error;
  };
  const Row rows[] = {
      {"missing", "missing field `missing`"},
      {"n", "invalid type: number, expected a string for field `n`"},
      {"z", "invalid type: null, expected a string for field `z`"},
      {"a", "invalid type: array, expected a string for field `a`"},
  };
  for (const auto& r : rows) {
    auto got = nl::string_field(*doc, r.key);
    ASSERT_FALSE(got.ok()) << r.key;
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST(ParseJsonOrdered, KeysKeepTheTextsOrderAndARepeatedKeyItsFirstPlace) {
  const struct {
    const char* text;
    const char* dumped;
  } rows[] = {
      {R"({"z":1,"a":2,"m":{"y":3,"b":4}})", R"({"z":1,"a":2,"m":{"y":3,"b":4}})"},
      {R"({"k":1,"a":2,"k":3})", R"({"k":3,"a":2})"},
      {R"({"k":1,"k":2,"k":3,"b":[{"q":1,"p":2,"q":0}]})", R"({"k":3,"b":[{"q":0,"p":2}]})"},
      {R"([])", R"([])"},
  };
  for (const auto& row : rows) {
    auto got = nl::parse_json_ordered(row.text);
    ASSERT_TRUE(got.ok()) << row.text << ": " << got.error();
    EXPECT_EQ(got->dump(), row.dumped) << row.text;
  }
}

TEST(ParseJsonOrdered, TheErrorNamesTheByteTheReaderCouldNotTake) {
  const struct {
    std::string text;
    std::size_t byte;
  } rows[] = {
      {"{\"version\": ", 13},
      {"[1,]", 4},
      {"{} x", 4},
      {"", 1},
      {nested(nl::kMaxJsonDepth + 1), 0},  // refused for its depth, not its syntax
  };
  for (const auto& row : rows) {
    // 12345 is not a byte any row expects, so each failure must write the pointer. The success
    // below must leave it unchanged.
    std::size_t byte = 12345;
    auto got = nl::parse_json_ordered(row.text, &byte);
    ASSERT_FALSE(got.ok()) << row.text;
    EXPECT_EQ(byte, row.byte) << row.text;
  }
  std::size_t untouched = 7;
  ASSERT_TRUE(nl::parse_json_ordered("[1]", &untouched).ok());
  EXPECT_EQ(untouched, 7u);
}

TEST(TypedFields, WholeNumbersOnlyInRangeAndWrittenWhole) {
  const struct {
    const char* number;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  } rows[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"2.0", std::nullopt, std::nullopt},
      {"2e0", std::nullopt, std::nullopt},
      {"\"2\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // The strict parse accepts every row, including 18446744073709551616, so the refusals come
    // from the getters and not from the parser.
    auto doc = nl::parse_json_strict(std::string(R"({"n":)") + row.number + "}");
    ASSERT_TRUE(doc.ok()) << row.number;
    EXPECT_EQ(nl::as_u64((*doc)["n"]), row.u64) << row.number;
    EXPECT_EQ(nl::as_u32((*doc)["n"]), row.u32) << row.number;
    auto field = nl::u32_field(*doc, "n");
    // u32_field succeeds exactly when as_u32 gives a value.
    EXPECT_EQ(field.ok(), row.u32.has_value()) << row.number;
  }
}

TEST(TypedFields, EachGetterNamesWhatItExpected) {
  auto doc = nl::parse_json_strict(R"({"b":true,"n":7,"o":{"x":1},"s":"t"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(nl::bool_field(*doc, "b").value_or(false), true);
  EXPECT_EQ(nl::u64_field(*doc, "n").value_or(0), 7u);
  auto object = nl::object_field(*doc, "o");
  ASSERT_TRUE(object.ok());
  // object_field hands back something dereferenced with ->, which gives the nested object itself.
  EXPECT_EQ((*object)->dump(), R"({"x":1})");
  EXPECT_EQ(nl::bool_field(*doc, "s").error(),
            "invalid type: string, expected a boolean for field `s`");
  EXPECT_EQ(nl::u32_field(*doc, "b").error(),
            "invalid type: boolean, expected a whole number 0..4294967295 for field `b`");
  EXPECT_EQ(nl::object_field(*doc, "n").error(),
            "invalid type: number, expected an object for field `n`");
  EXPECT_EQ(nl::u64_field(*doc, "gone").error(), "missing field `gone`");
}

}  // namespace
