#pragma once
// Scratch folders and the one file reader and writer of the tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace norvu_test {

// A fresh folder under the temporary folder, removed with its contents by the destructor (kept
// when NORVU_TEST_KEEP is set).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "norvu-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Writes the bytes as the whole file, making its folders first. Throws std::runtime_error naming
// the file when it cannot, so a fixture that was not written fails the test that needed it.
void write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace norvu_test
