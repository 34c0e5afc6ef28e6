// The log facility: line form, threshold, the 40,000-byte restart, concurrent writers, and the
// log as the program opens it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "desktop/startup.h"
#include "support/fake_os.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace log = norvu_lib::log;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("norvu-log-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    file_ = dir_ / "logs" / "norvu.log";
  }
  void TearDown() override {
    log::set_capture(nullptr);
    log::init({});
    fs::remove_all(dir_);
  }
  void open(std::size_t cap = 40000) {
    log::Options o;
    o.file = file_;
    o.to_stdout = false;
    o.max_file_bytes = cap;
    log::init(o);
  }
  std::string content() const { return norvu_test::read_file(file_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(content());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(LogFile, LinesCarryAUtcStampTheLevelAndTheTargetAndPassTheThreshold) {
  open();  // creates the missing logs folder
  log::info(log::kLib, "Workspace: {}", "/home/u/ws");
  log::warn(log::kSidecar, "[SIDECAR] {}", "slow");
  log::error(log::kUpdate, "[UPDATE] failed");
  log::write(log::Level::Debug, log::kLib, "debug is below the threshold");
  log::write(log::Level::Trace, log::kLib, "so is trace");
  EXPECT_FALSE(log::enabled(log::Level::Debug));
  EXPECT_TRUE(log::enabled(log::Level::Info));

  auto got = lines();
  ASSERT_EQ(got.size(), 3u) << content();
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\])";
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(stamp + R"(\[INFO\]\[norvu_lib\] Workspace: /home/u/ws)")))
      << got[0];
  EXPECT_TRUE(std::regex_match(
      got[1], std::regex(stamp + R"(\[WARN\]\[norvu_lib::sidecar\] \[SIDECAR\] slow)")))
      << got[1];
  EXPECT_TRUE(std::regex_match(
      got[2], std::regex(stamp + R"(\[ERROR\]\[norvu_lib::update\] \[UPDATE\] failed)")))
      << got[2];

  // The stamp is UTC: the hour agrees with gmtime now (give or take a boundary).
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_EQ(got[0].substr(1, 10), day);
}

TEST_F(LogFile, StartsAfreshBeforeALineWouldPassTheCap) {
  // Line length: stamp (26) + brackets and "INFO" and target and blank, then the message.
  open(1000);
  log::info(log::kLib, "probe");
  const std::size_t overhead = content().size() - std::string("probe").size();
  fs::remove(file_);
  open(1000);

  auto msg = [&](char c, std::size_t total) { return std::string(total - overhead, c); };
  // Lines of exactly 250 bytes: four fill the file to the cap exactly, which is allowed.
  for (int i = 0; i < 4; ++i) log::info(log::kLib, "{}", msg(char('a' + i), 250));
  EXPECT_EQ(fs::file_size(file_), 1000u);
  EXPECT_EQ(lines().size(), 4u);

  const std::string four = content();

  // The fifth would pass it: the file restarts with that line alone, and what it held is kept
  // whole as the previous file, the only other file beside it.
  log::info(log::kLib, "{}", msg('e', 250));
  EXPECT_EQ(fs::file_size(file_), 250u);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("eeee"), std::string::npos);
  const fs::path previous = file_.parent_path() / "norvu.prev.log";
  EXPECT_EQ(norvu_test::read_file(previous), four);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator{}),
            2);

  // The next restart replaces the previous file: one copy, of the latest content.
  for (int i = 0; i < 3; ++i) log::info(log::kLib, "{}", msg(char('f' + i), 250));
  const std::string second = content();
  log::info(log::kLib, "{}", msg('z', 250));
  EXPECT_EQ(norvu_test::read_file(previous), second);
  EXPECT_EQ(second.find("aaaa"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator{}),
            2);

  // A line larger than the whole cap is cut to fit; the file never passes the cap.
  log::info(log::kLib, "{}", std::string(5000, 'x'));
  EXPECT_LE(fs::file_size(file_), 1000u);
  EXPECT_EQ(content().back(), '\n');
}

TEST_F(LogFile, TheFileStartsAfreshByARenameAndLinesGoWhereTheNameLeads) {
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  open(1000);
  const fs::path previous = file_.parent_path() / "norvu.prev.log";
  log::info(log::kLib, "{}", std::string(600, 'a'));
  const auto first = inode(file_);
  log::info(log::kLib, "{}", std::string(600, 'b'));
  // The file itself became the previous one: nothing was copied, which a full disk would refuse.
  EXPECT_EQ(inode(previous), first);
  EXPECT_NE(inode(file_), first);
  EXPECT_NE(content().find("bbbb"), std::string::npos);

  // Someone removes the file, or moves it aside: the next line goes to the name, in a new file.
  fs::remove(file_);
  log::info(log::kLib, "after the removal");
  EXPECT_NE(content().find("after the removal"), std::string::npos);
  fs::rename(file_, file_.parent_path() / "moved.log");
  log::info(log::kLib, "after the move");
  EXPECT_NE(content().find("after the move"), std::string::npos);
  EXPECT_EQ(content().find("after the removal"), std::string::npos);
}

TEST_F(LogFile, AnExistingLargeFileIsRestartedNotAppendedPastTheCap) {
  fs::create_directories(file_.parent_path());
  {
    std::ofstream out(file_, std::ios::binary);
    out << std::string(39990, 'o');
  }
  open();
  log::info(log::kLib, "the next line");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("the next line"), std::string::npos);
  // What an earlier run wrote is kept as the previous file.
  EXPECT_EQ(norvu_test::read_file(file_.parent_path() / "norvu.prev.log"), std::string(39990, 'o'));
}

TEST_F(LogFile, TheProgramsLogIsNorvuLogInTheStateFolderAndStartsAfreshPastFortyThousandBytes) {
  log::Options o;
  {
    norvu_test::FakeOs os;
    os.paths.state = dir_;
    o = norvu_lib::program_log_options(os.paths);
    os.paths.state.reset();
    EXPECT_TRUE(norvu_lib::program_log_options(os.paths).file.empty())
        << "no state folder: no file";
  }
  EXPECT_EQ(o.file, dir_ / "com.norvu.desktop" / "logs" / "norvu.log");
  EXPECT_EQ(o.threshold, log::Level::Info);
  EXPECT_TRUE(o.to_stdout);
  o.to_stdout = false;  // the cap is the program's; only the test's output stays quiet
  file_ = o.file;
  log::init(o);

  log::info(log::kLib, "probe");
  const std::size_t line = content().size();  // every "probe" line has this length
  auto fill_to = [&](std::size_t size) {
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    const std::size_t now = fs::file_size(file_);
    out << std::string(size - now - 1, 'o') << '\n';
  };
  // A line that ends exactly at 40,000 bytes is kept.
  fill_to(40000 - line);
  log::info(log::kLib, "probe");
  EXPECT_EQ(fs::file_size(file_), 40000u);
  // The next one would pass the cap: the file starts again with it alone, the 40,000 bytes kept
  // beside it.
  log::info(log::kLib, "probe");
  EXPECT_EQ(fs::file_size(file_), line);
  EXPECT_EQ(fs::file_size(dir_ / "com.norvu.desktop" / "logs" / "norvu.prev.log"), 40000u);
  log::write(log::Level::Debug, log::kLib, "below the threshold");
  EXPECT_EQ(fs::file_size(file_), line);
}

TEST_F(LogFile, ConcurrentWritersNeverInterleaveOrLoseLines) {
  open();
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;  // about 8 restarts of the 40,000-byte file
  std::atomic<int> captured{0};
  log::set_capture([&](log::Level, std::string_view, std::string_view) { ++captured; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n)
        log::info(log::kLib, "w{} n{} {}", t, n, std::string(n % 17, '.'));
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(captured.load(), kThreads * kLines);
  EXPECT_LE(fs::file_size(file_), 40000u);
  // Every line whole; per writer the kept lines run without a gap up to its last line, so only
  // lines of earlier, restarted files are gone.
  const std::regex whole(R"(\[[^\]]+\]\[INFO\]\[norvu_lib\] w(\d+) n(\d+) \.*)");
  std::map<int, std::vector<int>> seen;
  for (const auto& l : lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    int n = std::stoi(m[2]);
    EXPECT_EQ(l.size() - l.find(" n") - 2 - std::to_string(n).size() - 1, std::size_t(n % 17)) << l;
    seen[std::stoi(m[1])].push_back(n);
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& [writer, ns] : seen) {
    EXPECT_EQ(ns.back(), kLines - 1) << "writer " << writer;
    for (std::size_t i = 1; i < ns.size(); ++i)
      ASSERT_EQ(ns[i], ns[i - 1] + 1) << "writer " << writer;
  }
}

}  // namespace
