// The program's files when the program is killed at any moment or the disk is full: the atomic
// replace killed by SIGKILL in the middle of its work, and the program's log and the engine's log
// on a small tmpfs filled to the brim. Each file system is a tmpfs of the test's own, in a mount
// namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/log.h"
#include "support/engine_control.h"
#include "support/fake_os.h"
#include "support/private_tmpfs.h"
#include "support/stand_in_child.h"
#include "unit/engine_fakes.h"

namespace sc = norvu_lib::sidecar;
using namespace norvu_test;

namespace {

namespace fs = std::filesystem;
namespace log = norvu_lib::log;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The version number when the text is one version of the writer's, whole: "version <n>\n" again
// and again up to the size.
std::optional<unsigned long> whole_version(const std::string& text, std::size_t size) {
  static const std::regex line(R"(version (\d+))");
  std::smatch m;
  const auto first = text.substr(0, text.find('\n'));
  if (!std::regex_match(first, m, line)) return std::nullopt;
  const std::string one = first + "\n";
  std::string expected;
  while (expected.size() < size) expected += one;
  if (text != expected) return std::nullopt;
  return std::stoul(m[1]);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(AtomicReplace, AKillAtAnyMomentLeavesTheWholeTargetAndNothingTheNextWriteKeeps) {
  PrivateTmpfs tmpfs(64 << 20);
  if (!tmpfs.unavailable().empty()) GTEST_SKIP() << tmpfs.unavailable();
  ScratchDir out_dir{"norvu-replace-writer"};
  const fs::path folder = tmpfs.path() / "Desktop";
  fs::create_directories(folder);
  const fs::path file = folder / "norvu-app.desktop";
  // Large enough that writing the content is most of each replace, where a named half-written
  // file used to be left behind.
  constexpr std::size_t kSize = 1 << 20;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment_us(0, 2000);

  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const fs::path out = out_dir.path() / "out";
    Child writer({NORVU_REPLACE_WRITER, file.string(), std::to_string(kSize)}, {}, {}, out,
                 out_dir.path() / "err");
    ASSERT_TRUE(poll_until([&] { return read_file(out) == "writing\n"; }, 10s))
        << read_file(out_dir.path() / "err");
    // The moment of the kill: anywhere in the replaces that follow.
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ASSERT_TRUE(writer.signal(SIGKILL));
    ASSERT_EQ(writer.wait_exit(10s), 128 + SIGKILL);

    EXPECT_TRUE(whole_version(read_file(file), kSize)) << "the target is one whole version";
    // A name other than the target exists only between the link of a whole content and its
    // rename over the target; a kill in that moment leaves the writer's sibling, whole.
    const std::string sibling_prefix =
        ".norvu-app.desktop.tmp-" + std::to_string(writer.pid()) + "-";
    for (const auto& name : names_in(folder)) {
      if (name == file.filename()) continue;
      EXPECT_EQ(name.rfind(sibling_prefix, 0), 0u) << "a stranger in the folder: " << name;
      EXPECT_TRUE(whole_version(read_file(folder / name), kSize))
          << name << " is a half-written file";
    }
    // The next write of the file takes away whatever the killed writer left.
    ASSERT_TRUE(norvu_lib::write_replacing(file, "version 0\n", 0644).ok());
    EXPECT_EQ(names_in(folder), std::set<std::string>{file.filename().string()});
  }
}

TEST(LogOnAFullDisk, NoLineIsCutAndTheLogAtItsCapKeepsItsContentAsThePreviousFile) {
  PrivateTmpfs tmpfs(256 << 10);
  if (!tmpfs.unavailable().empty()) GTEST_SKIP() << tmpfs.unavailable();
  const fs::path file = tmpfs.path() / "logs" / "norvu.log";
  const fs::path previous = tmpfs.path() / "logs" / "norvu.prev.log";
  log::init({.file = file, .to_stdout = false, .max_file_bytes = 40000});
  struct Reset {
    ~Reset() { log::init({}); }
  } reset;
  int n = 0;
  auto line = [&] { log::info(log::kLib, "line {} {}", n++, std::string(90, '.')); };
  auto fill_log_to = [&](std::uintmax_t size) {
    while (fs::file_size(file) < size) line();
  };
  const std::regex whole(R"(\[[^\]]+\]\[INFO\]\[norvu_lib\] line \d+ \.{90})");
  auto all_whole = [&](const fs::path& f) {
    SCOPED_TRACE(f.filename().string());
    const std::string text = read_file(f);
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n') << "the last line is cut";
    }
    for (const auto& l : lines_of(text)) EXPECT_TRUE(std::regex_match(l, whole)) << l;
  };

  // A full disk well below the cap: the last page of the file takes what fits, and the line that
  // would need one more page is not written at all.
  fill_log_to(33000);
  tmpfs.fill();
  for (int i = 0; i < 100; ++i) line();
  all_whole(file);
  EXPECT_FALSE(fs::exists(previous));

  // A full disk when the file reaches its cap (the file's last page reaches past it): the file is
  // started afresh all the same, and what it held is the previous file, whole.
  tmpfs.unfill();
  fill_log_to(39000);
  const std::string before = read_file(file);
  tmpfs.fill();
  int after_restart = 0;
  while (after_restart < 200 && n < 5000) {
    line();
    if (fs::exists(previous)) ++after_restart;
  }
  ASSERT_TRUE(fs::exists(previous)) << "nothing was kept when the file started afresh";
  const std::string kept = read_file(previous);
  EXPECT_EQ(kept.substr(0, before.size()), before) << "the history is kept";
  all_whole(previous);
  all_whole(file);

  // Once there is room again the log goes on in the file it started afresh.
  tmpfs.unfill();
  line();
  const auto last = lines_of(read_file(file));
  ASSERT_FALSE(last.empty());
  EXPECT_NE(last.back().find("line " + std::to_string(n - 1) + " "), std::string::npos);
  EXPECT_EQ(read_file(previous), kept);
}

TEST(EngineLogOnAFullDisk, TwoStartsKeepTheLastLogThatSaysAnything) {
  PrivateTmpfs tmpfs(256 << 10);
  if (!tmpfs.unavailable().empty()) GTEST_SKIP() << tmpfs.unavailable();
  ScratchDir res_dir{"norvu-resources"};
  const fs::path res = res_dir.path();
  fs::create_directories(res / "jre-minimal" / "bin");
  write_child_wrapper(res / "jre-minimal" / "bin" / "java", {"exit", "0"});
  std::ofstream(res / "core.bin") << "jar";
  FakePaths paths;
  paths.profile = tmpfs.path() / "home";
  const fs::path data = *paths.profile / ".norvu" / "data";
  fs::create_directories(data);
  std::ofstream(data / "norvu-server.log") << "the engine's last words\n";
  std::ofstream(data / "norvu-server.prev.log") << "an older run\n";

  sc::SupervisorConfig config;
  config.port = 18779;
  config.resources = [res]() -> norvu_lib::Result<fs::path> { return res; };
  auto os = norvu_test::real_os();
  os.paths = &paths;
  sc::Supervisor sup(os, config);
  tmpfs.fill();

  // Each start opens the engine's log; the engine can write nothing into it on a full disk.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto spec = sup.spawn_java("/nowhere");
    ASSERT_TRUE(spec.ok()) << spec.error();
    EXPECT_EQ(read_file(data / "norvu-server.prev.log"), "the engine's last words\n");
    EXPECT_TRUE(fs::exists(data / "norvu-server.log"));
    EXPECT_EQ(fs::file_size(data / "norvu-server.log"), 0u);
  }

  // With room again, a log with lines is moved aside as always.
  tmpfs.unfill();
  std::ofstream(data / "norvu-server.log") << "a run that said something\n";
  ASSERT_TRUE(sup.spawn_java("/nowhere").ok());
  EXPECT_EQ(read_file(data / "norvu-server.prev.log"), "a run that said something\n");
  EXPECT_EQ(fs::file_size(data / "norvu-server.log"), 0u);
}
