#pragma once
// A small tmpfs for a test, mounted in a mount namespace of the calling thread's own: the
// machine's mounts are never touched, and nothing outside sees it. The calling thread, and the
// threads and processes it starts afterwards, see it; other threads of the test do not. Needs root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "support/files.h"

namespace norvu_test {

class PrivateTmpfs {
 public:
  // Mounted over a scratch folder of its own, or over `mount_point`, an existing folder of the
  // test's.
  explicit PrivateTmpfs(std::uint64_t bytes, std::filesystem::path mount_point = {});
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

// Runs `body` on a new thread that sees a tmpfs of `bytes` mounted over the existing folder
// `mount_point`, and waits for it; the tmpfs goes with the thread. Empty when the body ran;
// otherwise why the tmpfs could not be made (the body did not run).
std::string on_small_disk(const std::filesystem::path& mount_point, std::uint64_t bytes,
                          const std::function<void()>& body);

// The bytes that an unprivileged file may still take on the file system that holds `path`.
std::uint64_t free_bytes(const std::filesystem::path& path);

// Takes all but `leave` of the free space of the file system that holds `file`, as the file's
// allocated bytes; false when it could not.
bool fill_disk(const std::filesystem::path& file, std::uint64_t leave);

}  // namespace norvu_test
