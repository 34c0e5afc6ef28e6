#pragma once
// Unpacking tool packages (zip archives) into the resources folder, in process.
//
// A package is unpacked whole or not at all: the archive goes into a staging folder beside its
// destination, every entry checked before it is written, and only a complete unpack is moved into
// place. A process killed at any point leaves either the old state or a state that
// `unpack_incomplete` reports, never a half-unpacked package that looks installed.
//
// How a caller uses it, per package:
//   installed  = exists(marker) && !unpack_incomplete(dest)
//   to install:  unpack_package(zip, dest); on an error the package is not installed
// One package at a time per destination; different destinations may unpack at the same time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace norvu_lib::resources {

// What one package may take. A zip says how large each file in it is before a byte is unpacked;
// those sizes are held to these bounds, and each file to its own size while it is written.
struct UnpackLimits {
  std::uint64_t max_total = std::uint64_t{8} << 30;  // all its files together
  std::uint64_t max_ratio = 200;                     // all its files to the zip's own size
  // Free space on the destination's file system beyond the files, so that a package never fills
  // the disk that the program, its engine and the other packages share.
  std::uint64_t free_margin = std::uint64_t{512} << 20;
};

using UnpackObserver = std::function<void(std::string_view step)>;

// Unpacks the zip archive `zip` into the folder `dest`, creating `dest` and its parents as needed.
//
// The archive is unpacked into "<parent>/.<name>.unpacking" first (removed again whatever the
// outcome). When it is complete and every link in it stays inside, it is moved into place: renamed
// to `dest` when `dest` does not exist, else merged into it, each file of the archive replacing the
// file of the same name while the other files already in `dest` stay (a folder shared with other
// content, such as a library folder, keeps that content). The merge is guarded by the stamp
// "<parent>/.<name>.incomplete", created before the first move and removed after the last.
//
// Refused, failing the whole unpack with an error that names the entry, before anything reaches
// `dest`: absolute names, names with a ".." component, links (symbolic or hard) that lead out of
// the folder, devices, fifos and sockets. A backslash in a name or link target is a folder
// separator. Permission bits beyond 0777 are dropped and the umask applies; folders always keep
// their owner's rwx so that a later unpack can replace them. A damaged archive (bad CRC, truncated,
// not a zip) is an error, and `dest` is left as it was.
//
// Refused before anything is written, with an error: a file without a size, sizes together beyond
// `limits.max_total` or beyond `limits.max_ratio` times the zip's size, and sizes that leave less
// than `limits.free_margin` free. While unpacking, a file that holds more or fewer bytes than its
// size, and any write the disk does not take whole (a full disk included), fail the whole unpack.
//
// `observer`, when set, is called with "unpacked" after each entry reaches the staging folder and
// with "moved" after each move into an existing `dest`: the points where a process may be ended.
Result<void> unpack_package(const std::filesystem::path& zip, const std::filesystem::path& dest,
                            const UnpackLimits& limits = {}, const UnpackObserver& observer = {});

// True when an unpack into `dest` began to change it and did not finish (the process was killed
// during the merge, or the merge failed): `dest` may hold a mix of old and new files, and the
// package counts as not installed until an `unpack_package` into `dest` succeeds.
bool unpack_incomplete(const std::filesystem::path& dest);

// --- the check every entry passes (exposed for its table test) -------------------------------

enum class EntryType { file, directory, symlink, hardlink, other };

struct ArchiveEntry {
  std::string name;  // as stored in the archive
  EntryType type = EntryType::file;
  std::string link;  // the target of a symlink, the entry a hard link names
};

struct CheckedEntry {
  std::string path;  // relative, '/'-separated, no "." or empty components; empty: the root itself
  std::string link;  // the link target in the same form ('/' separators)
};

// The entry as it is written under the destination folder, or an error naming the entry. A
// symlink's target is read relative to the entry's folder and a hard link's relative to the root;
// both must stay inside the root without following anything on disk (links already on disk are
// checked separately, once the archive is unpacked).
Result<CheckedEntry> check_entry(const ArchiveEntry& entry);

}  // namespace norvu_lib::resources
