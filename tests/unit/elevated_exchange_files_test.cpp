// The launcher's request and the helper's answer: their exact written form, the strict readers,
// and the private exchange folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "elevated/exchange.h"
#include "engine/sidecar.h"
#include "support/captured_warnings.h"
#include "support/fake_os.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace el = norvu_lib::elevated;
using norvu_test::read_file;

// Keeps the setuid, setgid and sticky bits along with the permissions (mask 07777). lstat reports
// a symlink's own mode rather than its target's.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const std::string kSecret(64, 'a');

// The record every readable row of the request reader must decode to: version 2, parent pid 4242,
// a workspace, the all-'a' secret, and downloads on.
el::EngineRequest plain_request() {
  return {2, 4242, "/home/me/work", kSecret, true};
}

// The reader accepts an object in any key order, with surrounding white space and extra keys of
// any shape, or a five-element array in field order. It rejects repeated keys at any depth, wrong
// types, out-of-range numbers, trailing data, a byte order mark, a form feed and invalid UTF-8.
TEST(ExchangeFiles, TheRequestReaderTakesOnlyTheExactForm) {
  const std::string s = "\"" + kSecret + "\"";
  // body is the object's inside without braces, so rows can wrap or slice it. "\"version\":2" is
  // 11 characters, so body.substr(11) starts at the comma before parent_pid and lets a row swap in
  // another version value. body.size() - 4 cuts the final true so another flag value can follow.
  const std::string body =
      R"("version":2,"parent_pid":4242,"workspace":"/home/me/work","launch_secret":)" + s +
      R"(,"download_resources":true)";
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } rows[] = {
      {"as written", "{" + body + "}", true},
      {"white space around and inside", " \t\r\n{ " + body + " }\n", true},
      {"an extra key of every kind",
       R"({"x":{"a":[1,{"b":null}],"version":"no"},"y":[[]],"z":-1.5,)" + body + R"(,"w":"")" + "}",
       true},
      {"keys in another order",
       R"({"download_resources":true,"launch_secret":)" + s +
           R"(,"workspace":"/home/me/work","parent_pid":4242,"version":2})",
       true},
      {"the array form", R"([2,4242,"/home/me/work",)" + s + ",true]", true},
      {"download_resources missing",
       R"({"version":2,"parent_pid":4242,"workspace":"/home/me/work","launch_secret":)" + s + "}",
       false},
      {"a field twice", "{" + body + R"(,"version":2})", false},
      {"a key twice inside an extra key", R"({"x":{"a":1,"a":2},)" + body + "}", false},
      {"an extra key twice", R"({"x":1,"x":1,)" + body + "}", false},
      {"version as text", R"({"version":"2")" + body.substr(11) + "}", false},
      {"version 2.0", R"({"version":2.0)" + body.substr(11) + "}", false},
      {"version 2e0", R"({"version":2e0)" + body.substr(11) + "}", false},
      {"version -1", R"({"version":-1)" + body.substr(11) + "}", false},
      {"version 4294967296", R"({"version":4294967296)" + body.substr(11) + "}", false},
      {"the flag as 1", "{" + body.substr(0, body.size() - 4) + "1}", false},
      {"the flag as text", "{" + body.substr(0, body.size() - 4) + "\"true\"}", false},
      {"a field holding an object", R"({"workspace":{},)" + body.substr(0) + "}", false},
      {"the array form one short", R"([2,4242,"/home/me/work",)" + s + "]", false},
      {"the array form one long", R"([2,4242,"/home/me/work",)" + s + ",true,1]", false},
      {"the array form out of order", R"([true,2,4242,"/home/me/work",)" + s + "]", false},
      {"a second value after it", "{" + body + "} {}", false},
      {"anything after it", "{" + body + "}x", false},
      {"a byte order mark", "\xEF\xBB\xBF{" + body + "}", false},
      {"a form feed around it", "\f{" + body + "}", false},
      {"text that is not UTF-8",
       R"({"version":2,"parent_pid":4242,"workspace":"/w/)"
       "\xff"
       R"(","launch_secret":)" +
           s + R"(,"download_resources":true})",
       false},
      {"not a record", "\"request\"", false},
      {"nothing", "", false},
      {"cut short", "{" + body, false},
  };
  // SCOPED_TRACE names the failing row. The decoded value is compared only when the row expects it
  // readable, so a wrongly accepted row fails only on has_value.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = el::parse_engine_request(row.text);
    EXPECT_EQ(read.has_value(), row.readable) << row.text;
    if (read && row.readable) {
      EXPECT_EQ(*read, plain_request());
    }
  }
}

// The status reader takes an object or a three-element array of state, detail and parent_pid. The
// pid must fit in 0..4294967295: the largest value is read, and one more is refused. A trailing CR
// LF is allowed, while a null detail or a second value is not.
TEST(ExchangeFiles, TheStatusReaderTakesNumbersOnlyInTheirRange) {
  const struct {
    const char* name;
    std::string text;
    std::optional<el::EngineStatus> read;
  } rows[] = {
      {"as written", R"({"state":"rejected","detail":"stale request","parent_pid":4242})",
       el::EngineStatus{"rejected", "stale request", 4242}},
      {"the array form", R"(["started","",4242])", el::EngineStatus{"started", "", 4242}},
      {"followed by a line break", "{\"state\":\"started\",\"detail\":\"\",\"parent_pid\":7}\r\n",
       el::EngineStatus{"started", "", 7}},
      {"the largest pid", R"({"state":"failed","detail":"x","parent_pid":4294967295})",
       el::EngineStatus{"failed", "x", 4294967295u}},
      {"pid one past it", R"({"state":"failed","detail":"x","parent_pid":4294967296})",
       std::nullopt},
      {"pid as text", R"({"state":"failed","detail":"x","parent_pid":"7"})", std::nullopt},
      {"a null detail", R"({"state":"failed","detail":null,"parent_pid":7})", std::nullopt},
      {"the array form with two", R"(["started",""])", std::nullopt},
      {"the array form with four", R"(["started","",1,2])", std::nullopt},
      {"an array inside the array form", R"(["started",[],1])", std::nullopt},
      {"two values", R"(["started","",1]["started","",1])", std::nullopt},
  };
  // Both sides are optionals, so nullopt rows check rejection and the other rows check every
  // field.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(el::parse_engine_status(row.text), row.read) << row.text;
  }
}

// The writers emit compact JSON with fields in declaration order. In the request, backslashes and
// quotes are escaped while non-ASCII UTF-8 is written as raw bytes, and the text must parse back
// to an equal request.
TEST(ExchangeFiles, WrittenFormsAreCompactInFieldOrderAndReadBack) {
  auto status = el::status_json({"rejected", "stale request", 4242});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, R"({"state":"rejected","detail":"stale request","parent_pid":4242})");

  // download_resources is false here, so the written spelling of false is checked too.
  el::EngineRequest request{2, 17, "C:\\Users\\나\\work \"x\"", std::string(64, 'F'), false};
  auto text = el::request_json(request);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"version\":2,\"parent_pid\":17,\"workspace\":\"C:\\\\Users\\\\나\\\\work "
            "\\\"x\\\"\",\"launch_secret\":\"" +
                std::string(64, 'F') + "\",\"download_resources\":false}");
  EXPECT_EQ(el::parse_engine_request(*text), request) << "backslashes and quotes round-trip";

  // The byte 0xFF is not valid UTF-8, so request_json must return an error rather than text.
  request.workspace = "/w/\xff";
  EXPECT_FALSE(el::request_json(request).ok()) << "a path that JSON cannot carry is refused";
}

// engine_dir resolves to the data folder's norvu/engine and is created with owner-only access
// (0700).
TEST(ExchangeFiles, TheFolderIsPrivateAndTheRequestCarriesThisLaunchersSecret) {
  norvu_test::TemporaryHome home("norvu-exchange");
  auto& paths = *home.services().paths;
  auto dir = el::engine_dir(paths);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, home.data() / "norvu" / "engine");
  EXPECT_EQ(mode_of(*dir), 0700u);

  // prompt_request_name(31337) gives request-31337.json.
  const fs::path file = *dir / el::prompt_request_name(31337);
  EXPECT_EQ(file.filename(), "request-31337.json");
  const std::string secret = "0a15473bdef6f62723b31bfdb08f520f7bcf1f301bab67860fa5b7d5138420d6";
  // write_engine_request is given workspace, flag, pid and secret, and the read-back shows it
  // fills in version 2 itself.
  ASSERT_TRUE(el::write_engine_request(file, "/ws", true, 31337, secret).ok());
  EXPECT_EQ(mode_of(file), 0600u) << "the file holds the launch secret";
  auto read = el::parse_engine_request(read_file(file));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (el::EngineRequest{2, 31337, "/ws", secret, true}));

  // write_engine_status returns nothing to check, so the file's exact text and
  // read_engine_status's parsed result are compared instead.
  el::write_engine_status(paths, "failed", "Java executable not found at /x", 9);
  EXPECT_EQ(read_file(*dir / "status.json"),
            R"({"state":"failed","detail":"Java executable not found at /x","parent_pid":9})");
  EXPECT_EQ(el::read_engine_status(paths),
            (el::EngineStatus{"failed", "Java executable not found at /x", 9}));
  // The folder should hold just the request file and status.json (2 entries), so any file the
  // status writer uses along the way must be gone.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(*dir)) ++entries;
  EXPECT_EQ(entries, 2) << "no temporary file stays beside the answer";
}

// Without a per-user data folder, engine_dir fails rather than picking another place.
TEST(ExchangeFiles, NoSharedOrForeignFolderIsEverUsed) {
  norvu_test::FakePaths no_data;
  EXPECT_FALSE(el::engine_dir(no_data).ok()) << "no per-user data folder, no fallback";

  norvu_test::ScratchDir scratch;
  norvu_test::FakePaths planted;
  // norvu/engine is planted as a link to a foreign folder. engine_dir refuses it, the status write
  // puts nothing into the link's target, and the read finds nothing.
  planted.local = scratch.path();
  fs::create_directories(scratch.path() / "elsewhere");
  fs::create_directories(scratch.path() / "norvu");
  fs::create_directory_symlink(scratch.path() / "elsewhere", scratch.path() / "norvu" / "engine");
  EXPECT_FALSE(el::engine_dir(planted).ok()) << "a link in place of the folder is refused";
  el::write_engine_status(planted, "started", "", 1);
  EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere" / "status.json"));
  EXPECT_FALSE(el::read_engine_status(planted));

  norvu_test::FakePaths blocked;
  // The data folder is a regular file here, so nothing can be created under it. The write returns
  // quietly and the read gives nothing.
  blocked.local = scratch.path() / "file";
  std::ofstream(scratch.path() / "file") << "x";
  el::write_engine_status(blocked, "started", "", 1);  // says nothing, and the caller goes on
  EXPECT_FALSE(el::read_engine_status(blocked));
}

TEST(ExchangeFiles, AStatusThatCannotBeWrittenIsLoggedAndTheCallerGoesOn) {
  norvu_test::TemporaryHome home("norvu-exchange-blocked");
  auto& paths = *home.services().paths;
  auto dir = el::engine_dir(paths);
  ASSERT_TRUE(dir.ok()) << dir.error();
  // A directory sits where status.json goes, so the write must fail. It should log exactly one
  // warning with this prefix and leave the directory and its content in place.
  fs::create_directories(*dir / "status.json" / "inside");
  norvu_test::CapturedWarnings log;
  el::write_engine_status(paths, "started", "", 1);
  EXPECT_TRUE(log.just_one_starting_with(
      "norvu_lib::elevated: the engine status file cannot be written: "));
  EXPECT_TRUE(fs::is_directory(*dir / "status.json" / "inside"));
}

}  // namespace
