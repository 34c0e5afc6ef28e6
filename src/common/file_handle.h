#pragma once
// An open file descriptor owned by one object: closed when the object goes.

#include <filesystem>

#include "common/result.h"

namespace norvu_lib {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  // Creates the file (mode 0644) or empties an existing one, for writing; close-on-exec.
  static Result<FileHandle> create_truncate(const std::filesystem::path& path);
  // A second close-on-exec descriptor of the same open file (shared offset).
  Result<FileHandle> duplicate() const;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace norvu_lib
