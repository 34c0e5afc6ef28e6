// A child run to its end: input fed while both outputs are drained, a child that stops reading,
// and the time-out that ends the child's whole process group.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/os.h"
#include "support/engine_control.h"
#include "support/fake_os.h"
#include "support/stand_in_child.h"

namespace {

namespace platform = norvu_lib::platform;
using namespace std::chrono_literals;

platform::RunSpec stand_in(const std::vector<std::string>& steps) {
  platform::RunSpec spec;
  const auto argv = norvu_test::child_argv(steps);
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.timeout = 20s;
  return spec;
}

// Writing all the input before reading would stall: the child writes each block to both outputs
// before it reads the next, and the pipes fill long before 4 MiB have passed.
TEST(ProcessRun, InputIsFedWhileBothOutputsAreDrained) {
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  auto spec = stand_in({"tee"});
  spec.input = input;
  auto r = norvu_test::real_os().spawn->run_captured(spec);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->input_error.has_value());
  EXPECT_EQ(r->status.shell_code(), 0);
  // Compared whole: a diff of two 4 MiB texts would take minutes to print.
  EXPECT_TRUE(r->out == input) << r->out.size() << " bytes out";
  EXPECT_TRUE(r->err == input) << r->err.substr(0, 200);
}

// A child that ends without reading: the feeding fails with an error, never a signal that would
// end this process.
TEST(ProcessRun, AChildThatStopsReadingGivesAnInputError) {
  auto spec = stand_in({"stderr", "gone", "exit", "3"});
  spec.input = std::string(8 * 1024 * 1024, 'x');
  auto r = norvu_test::real_os().spawn->run_captured(spec);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->input_error.has_value());
  EXPECT_EQ(r->status.shell_code(), 3);
  EXPECT_EQ(r->err, "gone\n");
}

TEST(ProcessRun, TheTimeOutEndsTheChildAndWhatItStarted) {
  auto spec = stand_in({"spawn-sharing-streams", "wait"});
  spec.timeout = 1s;
  const auto began = std::chrono::steady_clock::now();
  auto r = norvu_test::real_os().spawn->run_captured(spec);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.shell_code(), 128 + 9);
  const auto grandchild = static_cast<uint32_t>(std::stoul(r->out));
  // The kill is sent by the time the run returns; a loaded machine may take a moment to carry it
  // out.
  EXPECT_TRUE(
      norvu_test::poll_until([&] { return !norvu_test::real_os().proc->alive(grandchild); }, 5s));
}

TEST(ProcessRun, AProgramThatCannotStartIsAnError) {
  platform::RunSpec spec;
  spec.program = "/nonexistent/program";
  auto r = norvu_test::real_os().spawn->run_captured(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
