// The shared file chores: the atomic replace, the bounded read, the private-folder check and the
// fatal end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/files.h"
#include "support/engine_control.h"

namespace {

namespace fs = std::filesystem;
namespace nl = norvu_lib;
using namespace std::chrono_literals;
using norvu_test::read_file;
using norvu_test::ScratchDir;

// Counts every entry in dir, dangling links included: exists() follows a link and is false when
// its target is gone, so is_symlink() adds such links back. The tests use the count to show that
// no temporary sibling stayed behind.
int entries_in(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.exists() || e.is_symlink();
  return n;
}

// Uses lstat, so for a link this gives the link's own bits, not its target's. The mask keeps the
// permission and special bits (07777). A failed lstat is reported as a test failure, and the
// zeroed struct then gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteReplacing, AReaderKeepsTheOldFileAndNothingStaysBeside) {
  ScratchDir dir;
  const fs::path file = dir.path() / "config.json";
  ASSERT_TRUE(nl::write_replacing(file, "old text", 0600).ok());
  // The reader opens the old file before the second write. It can still read "old text" afterwards
  // only if a new file is renamed over the name, because its open descriptor keeps the old inode.
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(nl::write_replacing(file, "new", 0644).ok());
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old text") << "the old file is replaced, never rewritten in place";
  EXPECT_EQ(read_file(file), "new");
  // Only the owner's bits are checked, so the test holds whatever the umask strips from the group
  // and other bits of 0644.
  EXPECT_EQ(mode_of(file) & 0600, 0600u);
  // A count of one means the file itself and no temporary sibling beside it.
  EXPECT_EQ(entries_in(dir.path()), 1);
}

TEST(WriteReplacing, ALinkAtThePathIsReplacedNotFollowed) {
  ScratchDir dir;
  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "keep";
  const fs::path file = dir.path() / "entry";
  fs::create_symlink(target, file);
  // Renaming over the path replaces the link entry itself, so the link's target is never opened
  // for writing.
  ASSERT_TRUE(nl::write_replacing(file, "mine", 0644).ok());
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file), "mine");
  EXPECT_EQ(read_file(target), "keep");
}

TEST(WriteReplacing, FailuresLeaveNoSiblingAndTheLongestNameWorks) {
  ScratchDir dir;
  // A folder where the file should go: the rename fails.
  fs::create_directories(dir.path() / "taken" / "inside");
  auto st = nl::write_replacing(dir.path() / "taken", "x", 0644);
  EXPECT_FALSE(st.ok());
  // The one entry left is "taken" itself, so the temporary file made before the failed rename was
  // removed again.
  EXPECT_EQ(entries_in(dir.path()), 1) << "no temporary sibling stays";
  // No folder at all.
  EXPECT_FALSE(nl::write_replacing(dir.path() / "missing" / "f", "x", 0644).ok());
  // A name of 255 bytes is a valid name; its sibling must be one too.
  const fs::path longest = dir.path() / std::string(255, 'a');
  // Success means the temporary name did not simply add a prefix and a suffix to all 255 bytes,
  // which the usual 255-byte name limit would refuse.
  ASSERT_TRUE(nl::write_replacing(longest, "long", 0644).ok());
  EXPECT_EQ(read_file(longest), "long");
}

TEST(WriteReplacing, SiblingsThatGoneWritersLeftGoWithTheNextWriteOfThatFileOnly) {
  ScratchDir dir;
  const fs::path file = dir.path() / "norvu-app.desktop";
  ASSERT_TRUE(nl::write_replacing(file, "old", 0644).ok());
  // A writer that is gone: a child of ours, ended and reaped.
  pid_t gone = 0;
  {
    // Once reaped, this child's pid names no running process, unless the system hands it out again
    // during the test.
    norvu_test::Child child({"/bin/true"}, {}, {}, dir.path() / "out", dir.path() / "err");
    gone = child.pid();
    ASSERT_EQ(child.wait_exit(10s), 0);
  }
  fs::remove(dir.path() / "out");
  fs::remove(dir.path() / "err");
  const std::string g = std::to_string(gone);
  const std::string me = std::to_string(::getpid());
  // The parent of the test process runs for as long as the test does, so this pid stands for a
  // writer that is still alive.
  const std::string alive = std::to_string(::getppid());
  // Each row gives an entry's name, whether it must survive a write of file, and the reason. The
  // reason text also decides below what kind of entry is made.
  const struct {
    std::string name;
    bool stays;
    const char* why;
  } rows[] = {
      {".norvu-app.desktop.tmp-" + g + "-0", false, "its writer is gone"},
      {".norvu-app.desktop.tmp-" + g + "-17", false, "any replace of that writer"},
      {".norvu-app.desktop.tmp-" + me + "-999999", false,
       "an earlier process with our pid: no replace of ours has that number"},
      {".norvu-app.desktop.tmp-" + alive + "-3", true, "its writer still runs"},
      {".other.desktop.tmp-" + g + "-0", true, "another file's sibling"},
      {".norvu-app.desktop.tmp-" + g + "-x", true, "not our pattern"},
      {".norvu-app.desktop.tmp-" + g, true, "not our pattern"},
      {"norvu-app.desktop.tmp-" + g + "-0", true, "not hidden: not ours"},
      {".norvu-app.desktop.tmp-" + g + "-5.bak", true, "not our pattern"},
      {".norvu-app.desktop.tmp-" + g + "-1", true, "a folder"},
      {".norvu-app.desktop.tmp-" + g + "-2", true, "another user's file"},
      {".norvu-app.desktop.tmp-" + g + "-3", true, "a link"},
  };
  for (const auto& row : rows) {
    const fs::path p = dir.path() / row.name;
    if (std::string(row.why) == "a folder") {
      fs::create_directory(p);
    } else if (std::string(row.why) == "a link") {
      fs::create_symlink(file, p);
    } else {
      std::ofstream(p) << "left";
      if (std::string(row.why) == "another user's file") {
        // Giving the file to uid 65534 needs the right to change ownership. Without it the
        // assertion ends the test.
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      }
    }
  }
  // A write of a different name must leave every row in place. symlink_status checks the entries
  // themselves, link rows included.
  ASSERT_TRUE(nl::write_replacing(dir.path() / "unrelated.desktop", "x", 0644).ok());
  for (const auto& row : rows) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / row.name)))
        << row.name << ": another file's write leaves it";
  }
  // Only this write, of the file the siblings are named after, may remove them. Only the first
  // three rows are expected to go.
  ASSERT_TRUE(nl::write_replacing(file, "new", 0644).ok());
  EXPECT_EQ(read_file(file), "new");
  for (const auto& row : rows) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path() / row.name)), row.stays)
        << row.name << ": " << row.why;
  }
}

TEST(WriteReplacing, ANewFileAppearsWholeUnderItsOwnNameAndNoSiblingEverShows) {
  ScratchDir dir;
  const fs::path file = dir.path() / "record.json";
  // Another thread lists the folder all the while: no name but the file's ever shows, and the
  // file is only ever seen whole.
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  // directory_iterator lists dot-names too, so a hidden temporary sibling would be caught. An
  // empty read is not counted, because the main loop may remove the file between the listing and
  // the read.
  std::thread lister([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name != "record.json") seen.push_back(name);
        if (name == "record.json") {
          const std::string text = read_file(e.path());
          if (!text.empty() && text != std::string(1 << 16, 'r')) seen.push_back("half: " + name);
        }
      }
    }
  });
  // 200 rounds of a 64 KiB write followed by a removal. The lister thus sees the name appear new
  // each time rather than being replaced.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(nl::write_replacing(file, std::string(1 << 16, 'r'), 0600).ok());
    fs::remove(file);
  }
  done = true;
  lister.join();
  EXPECT_TRUE(seen.empty()) << seen.front();
}

TEST(ReadFile, WholeFilesUpToTheCapAndProcFiles) {
  ScratchDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file) << std::string(100, 'x');
  // The cap is inclusive: 100 bytes pass a cap of 100, while a cap of 99 gives "file too large".
  EXPECT_EQ(nl::read_file(file, 100).value_or("?"), std::string(100, 'x'));
  auto over = nl::read_file(file, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "file too large");
  EXPECT_FALSE(nl::read_file(dir.path() / "none", 10).ok());
  // /proc files report a size of 0 and are read to their end all the same.
  auto comm = nl::read_file("/proc/self/comm", 4096);
  ASSERT_TRUE(comm.ok());
  EXPECT_FALSE(comm->empty());
}

TEST(ReadFile, OnlyRegularFilesAndNothingElseCanMakeItWait) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path linked_fifo = dir.path() / "state.json";
  fs::create_symlink(fifo, linked_fifo);
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  const fs::path regular = dir.path() / "regular";
  std::ofstream(regular) << "ok";
  const fs::path linked_regular = dir.path() / "linked";
  fs::create_symlink(regular, linked_regular);
  struct Row {
    fs::path path;
    const char* error;  // nullptr: read
  };
  // A FIFO without a writer and /dev/zero (endless) would each hold a reader that opened them.
  const Row rows[] = {{fifo, "not a regular file"},        {linked_fifo, "not a regular file"},
                      {"/dev/zero", "not a regular file"}, {"/dev/null", "not a regular file"},
                      {folder, "Is a directory"},          {linked_regular, nullptr}};
  for (const auto& r : rows) {
    auto got = nl::read_file(r.path, 1 << 20);
    if (r.error == nullptr) {
      EXPECT_EQ(got.value_or("?"), "ok") << r.path;
    } else {
      ASSERT_FALSE(got.ok()) << r.path;
      EXPECT_EQ(got.error(), r.error) << r.path;
    }
  }
}

TEST(PrivateFolder, OnlyARealFolderOfOursThatNobodyElseCanEnter) {
  ScratchDir dir;
  const fs::path ours = dir.path() / "a" / "b";
  // The missing parents "a" and "b" are both created, and the final folder gets mode 0700.
  ASSERT_TRUE(nl::make_private_dir(ours).ok()) << "made with its parents";
  EXPECT_EQ(mode_of(ours), 0700u);
  EXPECT_TRUE(nl::check_private_dir(ours).ok());

  const fs::path open = dir.path() / "open";
  fs::create_directories(open);
  // fs::permissions sets 0777 exactly, with no umask applied, so the folder is open to everyone.
  fs::permissions(open, fs::perms::all);
  auto checked = nl::check_private_dir(open);
  ASSERT_FALSE(checked.ok()) << "the check alone changes nothing";
  EXPECT_NE(checked.error().find("open to other users"), std::string::npos) << checked.error();
  EXPECT_EQ(mode_of(open), 0777u);
  // make_private_dir tightens an existing folder of ours to 0700 instead of refusing it.
  ASSERT_TRUE(nl::make_private_dir(open).ok()) << "one of ours is closed";
  EXPECT_EQ(mode_of(open), 0700u);

  const fs::path foreign = dir.path() / "foreign";
  fs::create_directories(foreign);
  fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // Both functions share one signature, so the same foreign folder is run through each. Neither
  // accepts it, even though its mode is 0700.
  for (auto* f : {&nl::check_private_dir, &nl::make_private_dir}) {
    auto st = (*f)(foreign);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("belongs to another user"), std::string::npos) << st.error();
  }

  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(ours, link);
  fs::create_directories(dir.path() / "theirs");
  fs::permissions(dir.path() / "theirs", fs::perms::all);
  const fs::path open_link = dir.path() / "open-link";
  fs::create_directory_symlink(dir.path() / "theirs", open_link);
  // Each link is refused, whether its target is private or open. Both functions judge the path
  // entry itself and do not follow it, which the mode check after the loop confirms for the open
  // target.
  for (const fs::path& p : {link, open_link}) {
    for (auto* f : {&nl::check_private_dir, &nl::make_private_dir}) {
      auto st = (*f)(p);
      ASSERT_FALSE(st.ok()) << p;
      EXPECT_NE(st.error().find("is not a folder"), std::string::npos) << st.error();
    }
  }
  EXPECT_EQ(mode_of(dir.path() / "theirs"), 0777u) << "a link's target is never changed";

  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(nl::make_private_dir(file).ok());
  EXPECT_FALSE(nl::check_private_dir(dir.path() / "missing").ok());
}

TEST(FatalEnd, WritesTheTextAndEndsWithTheOneCode) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary. The
  // parent then checks the child's exit code and that its stderr contains the text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(nl::fatal("the context cannot go on"), ::testing::ExitedWithCode(nl::kFatalExitCode),
              "the context cannot go on");
  EXPECT_EQ(nl::kFatalExitCode, 101);
}

}  // namespace
