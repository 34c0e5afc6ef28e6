// Libraries opened when first used: what a missing library or function says, and that the
// program's start maps none of the libraries that only fetching, unpacking or checking a
// signature needs.
#include "common/shared_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using norvu_lib::SharedLibrary;

TEST(SharedLibrary, AFunctionOfAnInstalledLibraryIsCalled) {
  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error();
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(libm->find("cos", cosine));
  EXPECT_EQ(cosine(0.0), 1.0);
}

TEST(SharedLibrary, AMissingLibraryOrFunctionIsNamedInTheError) {
  auto absent = SharedLibrary::open("libnorvu-absent.so.7");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("libnorvu-absent.so.7 cannot be loaded"), std::string::npos)
      << absent.error();

  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error();
  void (*missing)() = nullptr;
  const auto found = libm->find("norvu_no_such_function", missing);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("libm.so.6 has no function norvu_no_such_function"),
            std::string::npos)
      << found.error();
  EXPECT_EQ(missing, nullptr);
}

// What the dynamic loader maps when `binary` starts, without running it.
std::string loaded_at_start(const std::string& binary) {
  const std::string command = "env LD_TRACE_LOADED_OBJECTS=1 '" + binary + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(SharedLibrary, TheProgramStartsWithoutTheLibrariesItOpensWhenFirstUsed) {
  for (const char* binary : {NORVU_BINARY, NORVU_TEST_PROGRAM}) {
    const std::string libraries = loaded_at_start(binary);
    // The listing worked: the window toolkit is linked.
    ASSERT_NE(libraries.find("libgtk-3.so"), std::string::npos) << binary << ":\n" << libraries;
    for (const char* later : {"libcurl.so", "libssl.so", "libcrypto.so", "libarchive.so"}) {
      EXPECT_EQ(libraries.find(later), std::string::npos)
          << binary << " maps " << later << " at start:\n"
          << libraries;
    }
  }
}

}  // namespace
