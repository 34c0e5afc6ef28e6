#pragma once
// File chores every part shares: the atomic replace of a file, a whole write, a bounded read, and
// the check that a folder is private to this user.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvu_lib {

// Replaces `path` with `bytes` so that a reader, a crash or a full disk only ever meets the old
// file or the whole new one: the content (mode `mode`, less the umask) is written and synced in a
// file without a name, which then takes the name `path` (when free) or a hidden sibling's name
// that is renamed over `path`; a kill at any other moment leaves no file behind. Siblings of
// `path` that a killed writer left are removed first. The folder must exist. A link at `path` is
// replaced, never followed. The error is the system's text.
Status write_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes every byte to `fd`, retrying short writes and interruptions. The error is the system's
// text.
Status write_all(int fd, std::string_view bytes);

// The whole file, at most `cap` bytes (a larger one is an error, "file too large"). Only a regular
// file (links followed) is read; anything else is an error ("not a regular file", or the system's
// "Is a directory"), found without waiting: a FIFO or a device never blocks the reader. Reads to
// the end rather than trusting the size, so /proc files work too. The error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t cap);

// A folder nobody else can use: a real folder (not a link), owned by this user, with no group or
// other permission bits. Checks only.
Status check_private_dir(const std::filesystem::path& dir);
// Creates the folder (and its parents) when missing with mode 0700, takes the group and other bits
// off a folder of ours, and then checks it as above. A link, another user's folder or anything
// that is no folder is refused, never changed.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace norvu_lib
