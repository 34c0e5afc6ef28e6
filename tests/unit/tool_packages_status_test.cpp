// The provisioning status file: its exact bytes, its strict reader, the writer's rename, and the
// helper-side writer that rewrites it at every status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/captured_warnings.h"
#include "support/files.h"
#include "tool_packages/packages.h"
#include "tool_packages/status_file.h"

namespace {

namespace fs = std::filesystem;
namespace res = norvu_lib::resources;
using norvu_test::ScratchDir;

TEST(StatusFile, WrittenCompactWithItsKeysInOrderAndNamesInByteOrder) {
  // An empty status has exact bytes: keys in the order items, ready, elapsed, with no spaces.
  EXPECT_EQ(res::status_json({}), R"({"items":{},"ready":false,"elapsed":0})");
  res::Status all;
  for (const auto& p : res::kToolPackages) all.items[std::string(p.display_name)] = "done";
  // Git is overwritten with "error" after all six packages were set to "done".
  all.items["Git"] = "error";
  all.ready = true;
  all.elapsed = 12;
  // Capital letters sort before small ones; UTF-8 bytes compare as unsigned.
  EXPECT_EQ(res::status_json(all),
            R"({"items":{"Git":"error","ImageMagick":"done","Node.js":"done",)"
            R"("Python 패키지":"done","ffmpeg":"done","uv":"done"},"ready":true,"elapsed":12})");
  res::Status big;
  big.elapsed = UINT64_MAX;
  // The largest 64-bit value is written in full, digit by digit.
  EXPECT_EQ(res::status_json(big), R"({"items":{},"ready":false,"elapsed":18446744073709551615})");
}

TEST(StatusFile, TheReaderTakesOnlyAWholeWellTypedStatus) {
  res::Status two;
  two.items = {{"Git", "done"}, {"Python 패키지", "extracting"}};
  res::Status done_all;
  done_all.ready = true;
  done_all.elapsed = 18446744073709551615u;
  struct Row {
    const char* text;
    std::optional<res::Status> read;
  } rows[] = {
      {R"({"items":{"Git":"done","Python 패키지":"extracting"},"ready":false,"elapsed":0})", two},
      {R"( { "elapsed" : 0 , "ready" : false , "items" : {"Python 패키지":"extracting","Git":"done"} } )",
       two},
      {R"({"items":{},"ready":true,"elapsed":18446744073709551615})", done_all},
      // Other keys are ignored, whatever they hold.
      {R"({"x":[1,{"a":null}],"items":{},"y":{"z":"w"},"ready":true,"elapsed":18446744073709551615})",
       done_all},
      // Missing or repeated keys.
      {R"({"items":{},"ready":false})", std::nullopt},
      {R"({"items":{},"elapsed":0})", std::nullopt},
      {R"({"ready":false,"elapsed":0})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":0,"ready":true})", std::nullopt},
      {R"({"items":{"Git":"done","Git":"error"},"ready":false,"elapsed":0})", std::nullopt},
      {R"({"x":{"a":1,"a":2},"items":{},"ready":false,"elapsed":0})", std::nullopt},
      // Wrong types.
      {R"({"items":[],"ready":false,"elapsed":0})", std::nullopt},
      {R"({"items":null,"ready":false,"elapsed":0})", std::nullopt},
      {R"({"items":{"Git":1},"ready":false,"elapsed":0})", std::nullopt},
      {R"({"items":{"Git":null},"ready":false,"elapsed":0})", std::nullopt},
      {R"({"items":{"Git":{"s":"done"}},"ready":false,"elapsed":0})", std::nullopt},
      {R"({"items":{"Git":["done"]},"ready":false,"elapsed":0})", std::nullopt},
      {R"({"items":{},"ready":"true","elapsed":0})", std::nullopt},
      {R"({"items":{},"ready":1,"elapsed":0})", std::nullopt},
      {R"({"items":{},"ready":{},"elapsed":0})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":-1})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":1.0})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":1e3})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":"5"})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":18446744073709551616})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":[0]})", std::nullopt},
      // Not one object.
      {R"({"items":{},"ready":false,"elapsed":0} {})", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":0}x)", std::nullopt},
      {"\xEF\xBB\xBF{\"items\":{},\"ready\":false,\"elapsed\":0}", std::nullopt},
      {R"([{},false,0])", std::nullopt},
      {R"({"items":{},"ready":false,"elapsed":0)", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = res::parse_status(row.text);
    // Accepted rows must parse, and refused rows must give nullopt. An accepted row must also
    // equal the expected status field by field.
    ASSERT_EQ(got.has_value(), row.read.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.read);
    }
  }
}

TEST(StatusFile, WrittenWholeOrNotAtAll) {
  ScratchDir dir;
  const fs::path file = dir.path() / "resources.json";
  res::Status s;
  s.items["uv"] = "downloading";
  res::write_status_file(file, s);
  EXPECT_EQ(norvu_test::read_file(file), res::status_json(s));
  // The writer writes elsewhere and then renames, so only resources.json remains in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // Errors are ignored: no folder, or a folder in the file's place.
  res::write_status_file(dir.path() / "absent" / "resources.json", s);
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "resources.json" / "inside");
  res::write_status_file(blocked / "resources.json", s);
  // A folder standing in the file's place is left intact, contents and all.
  EXPECT_TRUE(fs::is_directory(blocked / "resources.json" / "inside"));
}

TEST(StatusFile, AFailedWriteIsLoggedAndTheFolderInItsPlaceStays) {
  ScratchDir dir;
  const fs::path blocked = dir.path() / "resources.json";
  fs::create_directories(blocked / "inside");
  // The failed write produces exactly one warning, and it starts with this exact text.
  norvu_test::CapturedWarnings log;
  res::write_status_file(blocked, res::Status{});
  EXPECT_TRUE(log.just_one_starting_with("norvu_lib::resources: the status file " +
                                         blocked.string() + " cannot be written: "));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  // Returns 0 when the file cannot be stat'ed.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(StatusFile, TheHelpersWriterRewritesTheWholeFileAtEveryStatus) {
  ScratchDir dir;
  const fs::path file = dir.path() / "resources.json";
  // The constructor writes the empty status at once, before any package is reported.
  res::StatusFileWriter writer(file);
  EXPECT_EQ(norvu_test::read_file(file), R"({"items":{},"ready":false,"elapsed":0})");
  ino_t before = inode_of(file);
  const std::pair<const char*, const char*> steps[] = {
      {"uv", "downloading"}, {"Git", "downloading"}, {"uv", "extracting"}, {"uv", "done"}};
  res::Status expected;
  for (const auto& [name, status] : steps) {
    writer.record_package_status(name, status);
    expected.items[name] = status;
    EXPECT_EQ(norvu_test::read_file(file), res::status_json(expected));
    const ino_t now = inode_of(file);
    // A new inode at each status shows the file was replaced by a rename, not rewritten in place.
    EXPECT_NE(now, before) << "each status is a new file renamed into place";
    before = now;
  }
  // finish sets ready and elapsed and keeps the last status recorded for each item.
  writer.finish(3);
  EXPECT_EQ(norvu_test::read_file(file),
            R"({"items":{"Git":"downloading","uv":"done"},"ready":true,"elapsed":3})");
}

}  // namespace
