// The stand-in child through the wrapper that gives it a program's name: what a test writes as a
// step, and what the program under test passes as arguments, reach the child as they stand, with
// no shell reading them on the way.
#include "support/stand_in_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_control.h"
#include "support/files.h"

namespace norvu_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  std::optional<int> code;
  std::string out, err;
};

Ran run(const fs::path& dir, const std::vector<std::string>& argv,
        const std::vector<std::string>& env = {}) {
  Child child(argv, env, dir, dir / "out", dir / "err");
  Ran r;
  r.code = child.wait_exit(30s);
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  return r;
}

TEST(StandInChild, StepsAndArgumentsReachTheChildAsTheyStand) {
  ScratchDir dir("norvu-child");
  // A folder name a shell would split or end a quote at.
  const fs::path program = dir.path() / "it's a $folder" / "xdg-mime";
  const struct {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {"shell syntax in a step",
       {"print", "it's $HOME `id` \"q\" \\ ; exit 7"},
       {},
       "it's $HOME `id` \"q\" \\ ; exit 7\n"},
      {"a line break in a step", {"print", "two\nlines"}, {}, "two\nlines\n"},
      {"arguments with blanks, none and shell syntax",
       {"echo-args"},
       {"a b", "", "$HOME;rm", "it's", "--"},
       "<a b><><$HOME;rm><it's><-->\n"},
      {"the environment and the arguments in a text",
       {"print", "${GREETING} ${2}/${9}${UNSET}"},
       {"x", "y"},
       "hi y/\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    write_child_wrapper(program, r.steps);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const Ran ran = run(dir.path(), argv, {"GREETING=hi"});
    EXPECT_EQ(ran.code, std::optional<int>(0)) << ran.err;
    EXPECT_EQ(ran.out, r.out);
  }
}

TEST(StandInChild, EndsWithTheStatusItIsToldAndRefusesWhatItDoesNotKnow) {
  ScratchDir dir("norvu-child");
  const Ran told = run(dir.path(), child_argv({"stderr", "oops", "exit", "3", "print", "never"}));
  EXPECT_EQ(told.code, std::optional<int>(3));
  EXPECT_EQ(told.out, "");
  EXPECT_EQ(told.err, "oops\n");

  for (const auto& steps : std::vector<std::vector<std::string>>{
           {"print"}, {"no-such-step"}, {"exit", "three"}, {"sleep", "-1"}}) {
    const Ran refused = run(dir.path(), child_argv(steps));
    EXPECT_EQ(refused.code, std::optional<int>(2)) << steps[0];
    EXPECT_NE(refused.err.find("norvu_test_child: "), std::string::npos) << refused.err;
  }
}

}  // namespace
}  // namespace norvu_test
