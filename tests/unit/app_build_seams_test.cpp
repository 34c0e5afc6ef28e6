// The program that ships holds none of the switches the tests steer its test build with: they
// live in the test tree's build seams, linked into norvu-test only.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string bytes_of(const char* file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BuildSeams, OnlyTheTestBuildKnowsTheTestSwitches) {
  const std::string program = bytes_of(NORVU_BINARY);
  const std::string test_build = bytes_of(NORVU_TEST_PROGRAM);
  ASSERT_FALSE(program.empty()) << "build the program first";
  ASSERT_FALSE(test_build.empty()) << "build the test program first";
  // The search finds the switches where they are.
  EXPECT_NE(test_build.find("NORVU_TEST_REPORT"), std::string::npos);
  EXPECT_NE(test_build.find("NORVU_TEST_RESOURCES_URL"), std::string::npos);
  const auto at = program.find("NORVU_TEST_");
  EXPECT_EQ(at, std::string::npos) << program.substr(at, 60);
}

}  // namespace
