#pragma once
// A small tmpfs for a test, mounted in a mount namespace of the calling thread's own: the
// machine's mounts are never touched, and nothing outside sees it. The calling thread, and the
// threads and processes it starts afterwards, see it; other threads of the test do not.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace norvu_test {

class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(std::size_t bytes);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Empty when it is mounted; otherwise why not (no right to make a namespace or to mount).
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return mount_; }
  // Takes every byte that is left with one file, until the file system refuses even one byte.
  void fill();
  // Gives the space of fill() back.
  void unfill();

 private:
  ScratchDir dir_{"norvu-tmpfs"};
  std::filesystem::path mount_;
  std::string unavailable_;
  bool mounted_ = false;
};

}  // namespace norvu_test
