#pragma once
// A small disk for tests: a tmpfs of a chosen size, mounted in a mount namespace of its own that
// only one thread of the test (and the threads and children it starts) lives in. The machine's
// mounts are never touched, and the tmpfs goes when that thread ends. Needs root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace norvu_test {

// Runs `body` on a new thread that sees a tmpfs of `bytes` mounted over the existing folder
// `mount_point`, and waits for it. Empty when the body ran; otherwise why the disk could not be
// made (the body did not run).
std::string on_small_disk(const std::filesystem::path& mount_point, std::uint64_t bytes,
                          const std::function<void()>& body);

// The bytes that an unprivileged file may still take on the file system that holds `path`.
std::uint64_t free_bytes(const std::filesystem::path& path);

// Takes all but `leave` of the free space of the file system that holds `file`, as the file's
// allocated bytes; false when it could not.
bool fill_disk(const std::filesystem::path& file, std::uint64_t leave);

}  // namespace norvu_test
