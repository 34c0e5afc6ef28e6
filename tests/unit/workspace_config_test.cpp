/*
 * Tests how the workspace configuration is formatted, read, created and replaced, using a
 * temporary home and a fake clock. rfc3339_utc and parse_workspace_config are checked directly
 * against tables of inputs. The other tests run get_workspace_path, workspace_path_for_start,
 * set_workspace_path, save_workspace_config and select_workspace_dialog on a fresh Home each. They
 * then inspect the folders made and the config file's exact text. Start and the pages' command
 * share one reader but word their errors differently. Every write must leave either the old file
 * or the new one whole, with no temporary file beside it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fake_os.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"
#include "workspace/workspace.h"
#include "workspace/workspace_detail.h"

namespace {

namespace fs = std::filesystem;
namespace ws = norvu_lib::workspace;
using std::chrono::system_clock;

// Combines whole seconds and nanoseconds into one system_clock point. The cast truncates to the
// clock's own tick.
system_clock::time_point at(long long secs, long long nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// 2026-03-01T09:30:15 UTC
constexpr long long kStamp = 1772357415;

// Each test gets its own temporary home. The clock is set to kStamp plus 500 ms, so configurations
// written at first start carry a ".500" fraction.
struct Home {
  norvu_test::TemporaryHome home{"norvu-ws"};
  const fs::path root = home.root();
  // What every configuration this home writes is stamped with.
  norvu_test::FakeClock clock;
  Home() {
    clock.unix_base = kStamp;
    clock.elapsed_ms = 500;
  }
  norvu_lib::platform::Paths& paths() const { return *home.services().paths; }
  fs::path config_file() const { return home.config() / "norvu" / ".norvu-config.json"; }
  std::string config_text() const { return norvu_test::read_file(config_file()); }
  // Creates the folder first, then writes in binary so the text lands byte for byte.
  void write_config(const std::string& text) const {
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file(), std::ios::binary) << text;
  }
};

// Builds the exact expected text: two-space indent, keys in the order path, created_at, version,
// and no trailing newline.
std::string config_text(const std::string& path, const std::string& stamp) {
  return "{\n  \"workspace_path\": \"" + path + "\",\n  \"created_at\": \"" + stamp +
         "\",\n  \"version\": \"2.2.5403\"\n}";
}

// With no fraction nothing is written. Otherwise the shortest of 3, 6 or 9 digits that holds it
// exactly is used: 500000000 gives .500, 1000 gives .000001, 123456000 gives .123456 and 1 needs
// all nine. The offset is always written as +00:00.
TEST(WorkspaceConfig, CreatedAtFractionRule) {
  struct Row {
    long long nanos;
    std::string want;
  };
  const Row rows[] = {
      {0, "2026-03-01T09:30:15+00:00"},
      {500000000, "2026-03-01T09:30:15.500+00:00"},
      {1000, "2026-03-01T09:30:15.000001+00:00"},
      {123456000, "2026-03-01T09:30:15.123456+00:00"},
      {1, "2026-03-01T09:30:15.000000001+00:00"},
      {999999999, "2026-03-01T09:30:15.999999999+00:00"},
  };
  for (const auto& r : rows) EXPECT_EQ(ws::rfc3339_utc(at(kStamp, r.nanos)), r.want) << r.nanos;
  // A second stamp with zero nanoseconds checks the date conversion on its own.
  EXPECT_EQ(ws::rfc3339_utc(at(951782400, 0)), "2000-02-29T00:00:00+00:00");
}

TEST(WorkspaceConfig, ReaderTable) {
  const std::string good = config_text("/w", "t");
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::string error_part;  // part of the error text
  };
  // Unknown keys and any key order are accepted, but duplicate keys are not. The array form needs
  // exactly three strings. Trailing white space is fine, but trailing text, a second value or a
  // byte order mark fail.
  const Row rows[] = {
      {"declared form", good, true, ""},
      {"extra key",
       "{\"workspace_path\":\"/w\",\"extra\":1,\"created_at\":\"t\",\"version\":\"2.2.5403\"}",
       true, ""},
      {"keys in another order",
       "{\"version\":\"2.2.5403\",\"created_at\":\"t\",\"workspace_path\":\"/w\"}", true, ""},
      {"array form", "[\"/w\", \"t\", \"2.2.5403\"]", true, ""},
      {"trailing white space", good + "\n\n", true, ""},
      {"missing version", "{\"workspace_path\":\"/w\",\"created_at\":\"t\"}", false,
       "missing field `version`"},
      {"duplicate key",
       "{\"workspace_path\":\"/w\",\"workspace_path\":\"/"
       "x\",\"created_at\":\"t\",\"version\":\"v\"}",
       false, "duplicate field `workspace_path`"},
      {"wrong type", "{\"workspace_path\":1,\"created_at\":\"t\",\"version\":\"v\"}", false,
       "expected a string"},
      {"trailing text", good + "x", false, "parse error"},
      {"two arrays", "[\"/w\",\"t\",\"v\"][]", false, "parse error"},
      {"short array", "[\"/w\", \"t\"]", false, "invalid length 2"},
      {"long array", "[\"/w\", \"t\", \"2.2.5403\", \"x\"]", false, "invalid length 4"},
      {"array with a number", "[\"/w\", \"t\", 3]", false, "expected a string"},
      {"byte order mark", "\xEF\xBB\xBF" + good, false, "byte order mark"},
      {"not JSON", "workspace=/w", false, "parse error"},
      {"empty", "", false, "parse error"},
      {"a string", "\"/w\"", false, "expected struct WorkspaceConfig"},
  };
  // Every accepted row uses "/w" and "t", so the same two fields are checked for all of them.
  for (const auto& r : rows) {
    auto c = ws::parse_workspace_config(r.text);
    EXPECT_EQ(c.ok(), r.ok) << r.name << ": " << (c.ok() ? "" : c.error());
    if (c.ok()) {
      EXPECT_EQ(c->workspace_path, "/w") << r.name;
      EXPECT_EQ(c->created_at, "t") << r.name;
    } else {
      EXPECT_NE(c.error().find(r.error_part), std::string::npos) << r.name << ": " << c.error();
    }
  }
}

// The default folder lies under the home's Documents. The five layout folders are made, and
// created_at carries the clock's 500 ms.
TEST(Workspace, FirstStartMakesTheDefaultFolderItsLayoutAndTheFile) {
  Home h;
  auto path = ws::get_workspace_path(h.paths(), h.clock);
  ASSERT_TRUE(path.ok()) << path.error();
  const fs::path want = h.root / "home" / "Documents" / "norvu-workspace";
  EXPECT_EQ(*path, want.string());
  for (const char* sub : {"sessions", "works", "attachments", ".norvu/logs", ".norvu/cache"}) {
    EXPECT_TRUE(fs::is_directory(want / sub)) << sub;
  }
  EXPECT_EQ(h.config_text(), config_text(want.string(), "2026-03-01T09:30:15.500+00:00"));
  // No temporary file is left beside it.
  int files = 0;
  // Exactly one entry means the temporary file used for the write was renamed into place, not left
  // beside it.
  for (const auto& e : fs::directory_iterator(h.config_file().parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// An existing file is used and left byte-identical. A recorded folder that no longer exists is
// created again with the layout.
TEST(Workspace, ExistingConfigIsReadNotRewritten) {
  Home h;
  const fs::path gone = h.root / "gone";
  const std::string text = config_text(gone.string(), "2020-01-01T00:00:00+00:00");
  h.write_config(text);
  auto path = ws::get_workspace_path(h.paths(), h.clock);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, gone.string());
  EXPECT_TRUE(fs::is_directory(gone / ".norvu" / "cache"));  // a deleted folder comes back
  EXPECT_EQ(h.config_text(), text);

  // A folder that exists is used as it is.
  const fs::path bare = h.root / "bare";
  // A folder that already exists gets no layout, so no sessions folder appears inside it.
  fs::create_directories(bare);
  h.write_config(config_text(bare.string(), "t"));
  ASSERT_TRUE(ws::get_workspace_path(h.paths(), h.clock).ok());
  EXPECT_FALSE(fs::exists(bare / "sessions"));
}

// The pages' command returns the reader's error unchanged.
TEST(Workspace, UnreadableConfigFailsWithTheReadersError) {
  Home h;
  h.write_config("{\"workspace_path\":\"/w\",\"created_at\":\"t\"}");
  auto path = ws::get_workspace_path(h.paths(), h.clock);
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().find("missing field `version`"), std::string::npos);
}

// At start, the error begins with a sentence naming the file, and the reader's text follows after
// it. A broken file is never replaced by a default, so its text is compared afterwards. When a
// folder stands at the file's path, the error comes from reading a directory.
TEST(Workspace, AtStartTheErrorNamesTheFileAndTheFileIsLeftAsItIs) {
  struct Row {
    const char* name;
    std::string text;
    std::string reader_error;
    bool folder = false;  // a folder where the file should be
  };
  const Row rows[] = {
      {"broken JSON", "{\"workspace_path\":", "parse error"},
      {"duplicate key",
       "{\"workspace_path\":\"/w\",\"created_at\":\"t\",\"version\":\"v\",\"version\":\"v\"}",
       "duplicate field `version`"},
      {"missing field", "{\"workspace_path\":\"/w\",\"created_at\":\"t\"}",
       "missing field `version`"},
      {"empty file", "", "parse error"},
      {"a folder", "", "Is a directory", true},
  };
  for (const auto& r : rows) {
    Home h;
    if (r.folder) {
      fs::create_directories(h.config_file());
    } else {
      h.write_config(r.text);
    }
    auto path = ws::workspace_path_for_start(h.paths(), h.clock);
    ASSERT_FALSE(path.ok()) << r.name;
    const std::string prefix =
        "The workspace configuration " + h.config_file().string() + " cannot be read: ";
    // rfind with position 0 only matches at the start, so this checks that the error begins with
    // the prefix.
    EXPECT_EQ(path.error().rfind(prefix, 0), 0u) << r.name << ": " << path.error();
    EXPECT_NE(path.error().find(r.reader_error, prefix.size()), std::string::npos)
        << r.name << ": " << path.error();
    if (!r.folder) {
      EXPECT_EQ(h.config_text(), r.text) << r.name;
    }
    // The pages' command keeps the reader's text alone.
    auto for_pages = ws::get_workspace_path(h.paths(), h.clock);
    ASSERT_FALSE(for_pages.ok());
    EXPECT_EQ(for_pages.error().find("The workspace"), std::string::npos) << for_pages.error();
  }
}

// A regular file occupies the configuration folder's path, so nothing can be created below it and
// start reports "cannot be written".
TEST(Workspace, AtStartAConfigurationThatCannotBeWrittenIsNamed) {
  Home h;
  // A file where the configuration folder should be: nothing can be written below it.
  fs::create_directories(h.config_file().parent_path().parent_path());
  std::ofstream(h.config_file().parent_path()) << "in the way";
  auto path = ws::workspace_path_for_start(h.paths(), h.clock);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(
      path.error().rfind(
          "The workspace configuration " + h.config_file().string() + " cannot be written: ", 0),
      0u)
      << path.error();
}

// The layout is made before the path is recorded. When "blocker" is a plain file the layout fails
// and the file keeps its earlier text.
TEST(Workspace, SetMakesTheLayoutBeforeRecording) {
  Home h;
  ASSERT_TRUE(ws::get_workspace_path(h.paths(), h.clock).ok());
  const std::string before = h.config_text();
  // A plain file where the folder should be: the layout fails and nothing is recorded.
  std::ofstream(h.root / "blocker") << "x";
  EXPECT_FALSE(ws::set_workspace_path(h.paths(), (h.root / "blocker").string(), h.clock).ok());
  EXPECT_EQ(h.config_text(), before);

  // With no elapsed milliseconds, created_at has no fraction.
  h.clock.elapsed_ms = 0;
  const fs::path next = h.root / "next";
  ASSERT_TRUE(ws::set_workspace_path(h.paths(), next.string(), h.clock).ok());
  EXPECT_TRUE(fs::is_directory(next / "attachments"));
  EXPECT_EQ(h.config_text(), config_text(next.string(), "2026-03-01T09:30:15+00:00"));
  EXPECT_EQ(*ws::get_workspace_path(h.paths(), h.clock), next.string());
}

// Saving writes a new file and renames it over the old one. A stream opened earlier still reads
// the complete old text, even though the new text is longer.
TEST(Workspace, TheFileIsReplacedWholeNeverRewrittenInPlace) {
  Home h;
  ASSERT_TRUE(ws::get_workspace_path(h.paths(), h.clock).ok());
  const std::string before = h.config_text();
  // A reader that opened the old file keeps seeing all of it: the new text arrives by rename.
  std::ifstream reader(h.config_file(), std::ios::binary);
  ASSERT_TRUE(ws::save_workspace_config(h.paths(), h.root / "a-much-longer-folder-name-than-before",
                                        h.clock)
                  .ok());
  std::stringstream old_view;
  old_view << reader.rdbuf();
  EXPECT_EQ(old_view.str(), before);
  EXPECT_NE(h.config_text(), before);

  // When the rename cannot happen, no temporary file is left behind.
  const fs::path dir = h.config_file().parent_path();
  fs::remove(h.config_file());
  // A non-empty folder now stands at the file's path, so the rename fails. The only entry left is
  // that folder, showing that the temporary file was removed.
  fs::create_directories(h.config_file() / "occupied");
  EXPECT_FALSE(ws::save_workspace_config(h.paths(), h.root / "x", h.clock).ok());
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A cancelled pick returns an error and leaves the file alone. A path that is not UTF-8 is refused
// before anything is made, whether under the raw name or the replaced one. A valid pick gets the
// layout and is recorded, while the running app's state keeps its old folder.
TEST(SelectWorkspaceDialog, CancelPickAndNonUtf8) {
  Home h;
  ASSERT_TRUE(ws::get_workspace_path(h.paths(), h.clock).ok());
  const std::string before = h.config_text();
  norvu_test::FakeApp f(h.home.services());
  f.state.workspace_path.set("/old");

  auto cancelled = ws::select_workspace_dialog(f.app);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "사용자가 폴더 선택을 취소했습니다");
  EXPECT_EQ(h.config_text(), before);

  const std::string bad = (h.root / "caf\xE9").string();
  f.shell.folder_answer = bad;
  auto refused = ws::select_workspace_dialog(f.app);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not valid UTF-8"), std::string::npos);
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_FALSE(fs::exists(h.root / "caf\uFFFD"));
  EXPECT_EQ(h.config_text(), before);

  const fs::path picked = h.root / "작업";
  f.shell.folder_answer = picked.string();
  auto chosen = ws::select_workspace_dialog(f.app);
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, picked.string());
  EXPECT_TRUE(fs::is_directory(picked / "works"));
  EXPECT_EQ(*ws::get_workspace_path(h.paths(), h.clock), picked.string());
  // The running program keeps its folder until the next start.
  EXPECT_EQ(f.state.workspace_path.get(), std::optional<std::string>("/old"));
}

}  // namespace
