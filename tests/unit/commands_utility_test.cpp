/*
 * Checks the utility commands directly, outside the dispatcher. The hash and device id are
 * compared with fixed vectors. save_and_open_html_in is tested for which file names it accepts and
 * how it writes, overwrites, fails to open and refuses a planted link. open_folder and
 * check_path_types get odd paths, followed by the resource presence table and the UTF-8 helpers.
 * Tests that touch disk each work in a TempDir of their own, and FakeShell records which paths
 * were opened and can be told to fail an open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/utility_commands.h"
#include "common/utf8.h"
#include "support/fake_shell.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder made empty and owner-only at construction and removed with all its contents at
// destruction. The tag keeps tests within one process apart, and the pid keeps parallel test
// processes apart.
struct TempDir {
  fs::path root;
  explicit TempDir(const std::string& tag) {
    root = fs::temp_directory_path() / ("norvu-util-" + tag + "-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run with the same pid, so each test starts from an empty
    // folder.
    fs::remove_all(root);
    fs::create_directories(root);
    // replace sets the mode to exactly 0700, whatever the umask gave at creation.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempDir() { fs::remove_all(root); }
};

using norvu_test::read_file;

// SipHash-1-3 with both keys zero over the bytes 00 01 02 ... (n bytes), as computed by the
// SipHash-1-3 of CPython 3.11 (its string hash; PYTHONHASHSEED=0 makes the key zero):
//   PYTHONHASHSEED=0 python3 -c "print('%016x' % (hash(bytes(range(n))) & (2**64-1)))"
TEST(SipHash13, ReferenceVectors) {
  struct Row {
    int n;
    uint64_t want;
  };
  // The lengths fall on both sides of the 8-byte block boundaries, so both the full-block loop and
  // several tail lengths, including an empty tail, are exercised.
  const Row rows[] = {{1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
                      {3, 0x4d4c9a4a8ef6e0adULL},  {7, 0x2f098ab0c751325aULL},
                      {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},
                      {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
                      {17, 0x4883c49a2c009c1dULL}, {63, 0x385d3e39e5f37359ULL}};
  for (const auto& r : rows) {
    std::string data;
    // Byte i of the input is i, matching bytes(range(n)) in the command above.
    for (int i = 0; i < r.n; ++i) data.push_back(static_cast<char>(i));
    EXPECT_EQ(norvu_lib::siphash13(0, 0, data), r.want) << r.n;
  }
}

TEST(DeviceId, FixedHostAndUser) {
  // Same source as above, over host 0xFF user 0xFF "linux" 0xFF.
  EXPECT_EQ(norvu_lib::device_id_for("host", "user"), "9b88075f546b3356");
  EXPECT_EQ(norvu_lib::device_id_for("unknown", "unknown"), "56c473b1839c152c");
  EXPECT_EQ(norvu_lib::device_id_for("norvu-host", "ann"), "fb67a34a26c88dde");
  // On the real host only the form can be checked: a repeat call gives the same id, and it is
  // sixteen lowercase hex characters.
  auto& info = *norvu_test::real_os().info;
  auto id = norvu_lib::get_device_id(info);
  EXPECT_EQ(id, norvu_lib::get_device_id(info));
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SaveAndOpenHtml, PlainNamesOnly) {
  TempDir tmp("names");
  norvu_test::FakeShell opener;
  struct Row {
    std::string name;
    bool ok;
  };
  // Each row pairs a file name with whether it must be accepted; exactly six rows are accepted,
  // which the count after the loop relies on.
  const Row rows[] = {{"a.html", true},
                      {"report 2026.html", true},
                      {"보고서.html", true},
                      {"../x.html", false},
                      {"a/b.html", false},
                      {".x", false},
                      {"..", false},
                      {"", false},
                      {"a\\b.html", false},
                      {"a\nb.html", false},
                      {std::string(250, 'a') + ".html", true},  // the longest name a folder holds
                      {std::string(251, 'a') + ".html", false},
                      {"page.HTM", true},
                      {"Page.Html", true},
                      {"payload.sh", false},
                      {"x.desktop", false},
                      {"x.jar", false},
                      {"a.html.sh", false},
                      {"html", false},
                      {"a.xhtml.", false},
                      {"a\u202Elmth.sh", false},    // a right-to-left override: reads "a hs.html"
                      {"a\u202Elmth.html", false},  // the same, even with a true ending
                      {"a\u200B.html", false},      // zero-width space (Cf)
                      {"a\u00AD.html", false},      // soft hyphen (Cf)
                      {"a\u0085.html", false},      // next line (Cc)
                      {"a\u2066x\u2069.html", false},     // isolates
                      {"a\xF3\xA0\x80\x81.html", false},  // a language tag (Cf, past U+FFFF)
                      {"a\x7F.html", false},
                      {"a\xFF.html", false}};
  // The same opener and folder serve every row, so each accepted name adds one entry to
  // opened_paths.
  for (const auto& r : rows) {
    auto res = norvu_lib::save_and_open_html_in(opener, tmp.root, "<p>hi</p>", r.name);
    EXPECT_EQ(res.ok(), r.ok) << r.name;
    if (!res.ok()) {
      // rfind at position 0 checks the prefix only, so the rest of the message is free.
      EXPECT_EQ(res.error().rfind("Invalid file name: ", 0), 0u) << res.error();
    }
  }
  // Nothing escaped the folder, and only the accepted names were opened.
  EXPECT_FALSE(fs::exists(tmp.root / "x.html"));
  // Equals the number of rows marked true, so a refused name was never opened.
  EXPECT_EQ(opener.opened_paths.size(), 6u);
}

TEST(SaveAndOpenHtml, WritesInAPrivateFolderOverwritesAndOpens) {
  TempDir tmp("write");
  norvu_test::FakeShell opener;
  // Two writes to the same name must return the same path under tmp/norvu, keep the second content
  // and open the file twice.
  auto first = norvu_lib::save_and_open_html_in(opener, tmp.root, "one", "a.html");
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = norvu_lib::save_and_open_html_in(opener, tmp.root, "two", "a.html");
  ASSERT_TRUE(second.ok());
  const fs::path want = tmp.root / "norvu" / "a.html";
  EXPECT_EQ(*first, want.string());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(want), "two");
  EXPECT_EQ(opener.opened_paths, (std::vector<std::string>{want.string(), want.string()}));
  // Masking with perms::all drops any non-permission bits, leaving a check that the folder is
  // exactly owner-only.
  EXPECT_EQ(fs::status(tmp.root / "norvu").permissions() & fs::perms::all, fs::perms::owner_all);

  // With the opener set to fail, the file is still rewritten before the open is tried, and the
  // error wraps the opener's own message.
  opener.open_error = "no browser";
  auto failed = norvu_lib::save_and_open_html_in(opener, tmp.root, "three", "a.html");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to open browser: no browser");
  EXPECT_EQ(read_file(want), "three");  // what was done before the failing step stays
}

TEST(SaveAndOpenHtml, RefusesAPlantedLinkAndMissingTempFolder) {
  TempDir tmp("link");
  TempDir elsewhere("elsewhere");
  // norvu is made a link to another folder; the command must refuse it rather than follow it, so
  // nothing appears at the link's target.
  fs::create_directory_symlink(elsewhere.root, tmp.root / "norvu");
  norvu_test::FakeShell opener;
  auto res = norvu_lib::save_and_open_html_in(opener, tmp.root, "x", "a.html");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().rfind("Failed to create temp dir: ", 0), 0u);
  EXPECT_FALSE(fs::exists(elsewhere.root / "a.html"));

  // With no temp folder at all, the same temp-dir error comes back, and neither call opened
  // anything.
  auto none = norvu_lib::save_and_open_html_in(opener, std::nullopt, "x", "a.html");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("Failed to create temp dir: ", 0), 0u);
  EXPECT_TRUE(opener.opened_paths.empty());
}

TEST(OpenFolder, GoesToTheFolderHandlerAndWrapsItsError) {
  norvu_test::FakeApp f;
  // open_folder does not require the folder to exist, and it uses the folder handler rather than
  // the generic path opener.
  ASSERT_TRUE(norvu_lib::open_folder(f.app, "/no/such/folder").ok());
  EXPECT_EQ(f.shell.opened_folders, std::vector<std::string>{"/no/such/folder"});
  EXPECT_TRUE(f.shell.opened_paths.empty()) << "a path's own handler was asked";
  f.shell.open_error = "no file manager";
  auto s = norvu_lib::open_folder(f.app, "/tmp");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to open folder: no file manager");
}

// Cut at the NUL, "/tmp\0/x" would open /tmp.
TEST(OpenFolder, APathHoldingANulIsRefusedAndNothingOpens) {
  norvu_test::FakeApp f;
  // The explicit length 7 keeps the NUL inside the string; a plain char pointer constructor would
  // stop at it.
  auto s = norvu_lib::open_folder(f.app, std::string("/tmp\0/x", 7));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Failed to open folder: the path holds a NUL character");
  EXPECT_TRUE(f.shell.opened_folders.empty());
}

TEST(CheckPathTypes, FileFolderMissingAndLinks) {
  TempDir tmp("types");
  // A file, a folder, a link to the folder and a dangling link. Links are followed, so the folder
  // link reports a folder and the dangling one reports missing.
  std::ofstream(tmp.root / "file") << "x";
  fs::create_directory(tmp.root / "dir");
  fs::create_directory_symlink(tmp.root / "dir", tmp.root / "link-to-dir");
  fs::create_symlink(tmp.root / "missing", tmp.root / "dangling");
  // Cut at its NUL, the last path would name the existing folder.
  const std::vector<std::string> paths{
      (tmp.root / "file").string(),     (tmp.root / "dir").string(),
      (tmp.root / "missing").string(),  (tmp.root / "link-to-dir").string(),
      (tmp.root / "dangling").string(), (tmp.root / "dir").string() + std::string("\0/x", 3)};
  auto out = norvu_lib::check_path_types(paths);
  const std::string want = "[{\"exists\":true,\"isDir\":false,\"path\":\"" + paths[0] +
                           "\"},{\"exists\":true,\"isDir\":true,\"path\":\"" + paths[1] +
                           "\"},{\"exists\":false,\"isDir\":false,\"path\":\"" + paths[2] +
                           "\"},{\"exists\":true,\"isDir\":true,\"path\":\"" + paths[3] +
                           "\"},{\"exists\":false,\"isDir\":false,\"path\":\"" + paths[4] +
                           "\"},{\"exists\":false,\"isDir\":false,\"path\":\"" +
                           (tmp.root / "dir").string() + "\\u0000/x\"}]";
  EXPECT_EQ(out.dump(), want);
  // An empty input gives an empty array.
  EXPECT_EQ(norvu_lib::check_path_types({}).dump(), "[]");
}

TEST(CheckResourcesReady, PresenceTableInByteOrder) {
  TempDir tmp("res");
  const fs::path res = tmp.root / "resources";
  fs::create_directories(res);
  // Each key turns true once its own marker is present. python needs the python-embed folder,
  // ffmpeg needs ffmpeg/ffmpeg, packages needs python-embed/Lib/site-packages, git needs
  // PortableGit and imagemagick needs ImageMagick/magick, as the three stages show.
  EXPECT_EQ(norvu_lib::check_resources_ready_in(res).dump(),
            "{\"ffmpeg\":false,\"git\":false,\"imagemagick\":false,\"packages\":false,"
            "\"python\":false}");
  fs::create_directories(res / "python-embed");
  fs::create_directories(res / "ffmpeg");
  std::ofstream(res / "ffmpeg" / "ffmpeg") << "";
  EXPECT_EQ(norvu_lib::check_resources_ready_in(res).dump(),
            "{\"ffmpeg\":true,\"git\":false,\"imagemagick\":false,\"packages\":false,"
            "\"python\":true}");
  fs::create_directories(res / "python-embed" / "Lib" / "site-packages");
  fs::create_directories(res / "PortableGit");
  fs::create_directories(res / "ImageMagick");
  std::ofstream(res / "ImageMagick" / "magick") << "";
  EXPECT_EQ(norvu_lib::check_resources_ready_in(res).dump(),
            "{\"ffmpeg\":true,\"git\":true,\"imagemagick\":true,\"packages\":true,"
            "\"python\":true}");
  // When the exe folder lookup has failed, only git, packages and python are reported, all false.
  EXPECT_EQ(
      norvu_lib::check_resources_ready_in(norvu_lib::make_error("Cannot find exe dir")).dump(),
      "{\"git\":false,\"packages\":false,\"python\":false}");
}

TEST(Utf8, ValidityAndLossyForm) {
  EXPECT_TRUE(norvu_lib::valid_utf8("plain 한글 \xF0\x9F\x98\x80"));
  // Each bad input is a different malformed UTF-8 shape, the last cut off partway through a
  // sequence after a valid letter.
  for (std::string bad : {"\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"}) {
    EXPECT_FALSE(norvu_lib::valid_utf8(bad)) << bad;
  }
  // An invalid byte becomes U+FFFD in place, and valid text, Korean included, passes through
  // unchanged.
  EXPECT_EQ(norvu_lib::lossy_utf8("caf\xE9!"), "caf\uFFFD!");
  EXPECT_EQ(norvu_lib::lossy_utf8("ok 한"), "ok 한");
}

}  // namespace
