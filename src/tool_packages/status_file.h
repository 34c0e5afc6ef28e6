#pragma once
// The provisioning status file, resources.json in the engine exchange folder: the elevated
// helper's progress, rewritten whole at every change and read once a second by the launcher.
//
// Written: one compact object, keys in the order items, ready, elapsed, for example
//   {"items":{"Git":"done","Python 패키지":"extracting"},"ready":false,"elapsed":0}
// Read: the same three keys in any order, other keys ignored. A missing or repeated key (in any
// object), a wrong type, an items member that is no text, an elapsed that is no whole number
// 0..2^64-1, a byte order mark or anything after the object makes the whole text unreadable.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvu_lib::resources {

// Named for what it holds, as the file format names it; inside this namespace `Status` is this
// record, never the result type.
struct Status {
  // Display name -> its last status; std::map keeps the names in byte order of their UTF-8 text.
  std::map<std::string, std::string> items;
  bool ready = false;
  uint64_t elapsed = 0;  // whole seconds of the run; 0 until it has ended
  bool operator==(const Status&) const = default;
};

inline constexpr std::string_view kStatusFileName = "resources.json";

std::string status_json(const Status& status);
std::optional<Status> parse_status(std::string_view text);

// Writes a sibling and renames it over `path`, so a reader (another process) meets the old file or
// the new one, never part of one. An error is logged.
void write_status_file(const std::filesystem::path& path, const Status& status);

// The status of one helper run: every package status rewrites the file under one lock, so the
// file always holds a whole snapshot and the writes follow the order of the changes.
class StatusFileWriter {
 public:
  // Writes the empty status at once.
  explicit StatusFileWriter(std::filesystem::path path);
  // The status callback of the elevated road; safe to call from several threads at once.
  void record_package_status(const std::string& display_name, const std::string& status);
  // The run has ended after `elapsed` whole seconds.
  void finish(uint64_t elapsed);

 private:
  std::mutex mu_;
  Status status_;
  std::filesystem::path path_;
};

}  // namespace norvu_lib::resources
