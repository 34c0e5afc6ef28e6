#pragma once
// Zip archives made for tests, ordinary or crafted (any name, mode, link, zip64 records, entries
// streamed with data descriptors), and a look at what an unpack left on disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvu_test::zip_fixture {

constexpr int kDir = 0040755;
constexpr int kFile = 0100644;
constexpr int kExec = 0100755;
constexpr int kLink = 0120777;

struct ZipRow {
  std::string name;
  std::string data;
  std::optional<int> mode;  // Unix type and permission bits; none: the writer's default
  bool deflate = false;
  int system = 3;  // 3: made on Unix, 0: made on Windows
  // This many zero bytes after `data`, written a piece at a time (a large entry without a large
  // buffer; below 2 GiB).
  std::uint64_t zeros = 0;
  // The uncompressed size that the entry's local header and central directory record claim,
  // instead of the true one (not for streamed archives, whose data descriptors keep the truth).
  std::optional<std::uint32_t> declared_size;
};

inline ZipRow dir_entry(std::string name) {
  return {std::move(name), "", kDir};
}
inline ZipRow file_entry(std::string name, std::string data, int mode = kFile) {
  return {std::move(name), std::move(data), mode};
}
inline ZipRow link_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), kLink};
}

struct ZipSpec {
  std::filesystem::path file;
  std::vector<ZipRow> rows;
  bool zip64 = false;
  bool stream = false;
};

// Writes every archive (one interpreter start for all); throws std::runtime_error on failure.
void make_zips(const std::vector<ZipSpec>& zips);
std::filesystem::path make_zip(const std::filesystem::path& zip, const std::vector<ZipRow>& rows);

// Everything under `root` (links not followed): path -> "dir", "file <bytes>", "link <target>" or
// "other".
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);
// Paths under `root` that carry a set-user-id, set-group-id or sticky bit.
std::vector<std::string> special_bits(const std::filesystem::path& root);

}  // namespace norvu_test::zip_fixture
