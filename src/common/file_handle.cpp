/*
 * Wraps a raw descriptor in FileHandle: a move hands the descriptor over through release and
 * reset, so the old object no longer closes it, and both factories turn a failed call into its
 * errno text.
 */
#include "common/file_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace norvu_lib {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void FileHandle::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<FileHandle> FileHandle::create_truncate(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(errno_text(errno));
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::duplicate() const {
  // F_DUPFD_CLOEXEC sets close-on-exec in the same call, so a child started between the duplicate
  // and a later flag change cannot inherit the copy; 0 asks for the lowest free descriptor number.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return make_error(errno_text(errno));
  return FileHandle(fd);
}

}  // namespace norvu_lib
