#pragma once
// The files through which the desktop program (the launcher) and its elevated helper talk, in the
// engine exchange folder $XDG_DATA_HOME/norvu/engine:
//   request.json          EngineRequest of the scheduled-task route
//   request-<pid>.json    EngineRequest of the prompt route, <pid> the launcher's
//   status.json           EngineStatus, the helper's one answer per run
//
// Written as one compact object, keys in field order, for example
//   {"state":"rejected","detail":"stale request","parent_pid":4242}
// Read strictly, the same way for both records: exactly one JSON value with only spaces, tabs, CR
// and LF around it, no key given twice in any object (parse_json_strict); an object whose unknown
// keys are skipped and that holds every field, or an array of exactly the field values in field
// order; texts only from strings, numbers
// only whole 0..4294967295, booleans only true or false. Anything else reads as unreadable.
//
// The folder is private to the user (0700, checked) and never falls back to a shared one such as
// /tmp, where another user could plant a request or an answer. A request holds the launch secret,
// so its file is 0600.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/paths.h"

namespace norvu_lib::elevated {

namespace fs = std::filesystem;

inline constexpr uint32_t kRequestVersion = 2;
inline constexpr std::string_view kTaskRequestFile = "request.json";
inline constexpr std::string_view kStatusFile = "status.json";

inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kRejected = "rejected";

struct EngineRequest {
  uint32_t version = kRequestVersion;
  uint32_t parent_pid = 0;
  std::string workspace;
  std::string launch_secret;
  bool download_resources = false;
  bool operator==(const EngineRequest&) const = default;
};

struct EngineStatus {
  std::string state;
  std::string detail;
  uint32_t parent_pid = 0;
  bool operator==(const EngineStatus&) const = default;
};

// The compact JSON form; an error when a text is not valid UTF-8.
Result<std::string> request_json(const EngineRequest& request);
Result<std::string> status_json(const EngineStatus& status);
std::optional<EngineRequest> parse_engine_request(std::string_view bytes);
std::optional<EngineStatus> parse_engine_status(std::string_view bytes);

// The exchange folder, made private when missing (asked anew at every use). An error when there is
// no per-user data folder or the folder cannot be ours alone.
Result<fs::path> engine_dir(platform::Paths& paths);

// "request-<pid>.json".
std::string prompt_request_name(uint32_t pid);

// Why a path given to the helper is no request of the exchange folder (request.json or
// request-<pid>.json directly in the private folder of this user), or none when it is one. Looks
// only: the folder is not made when it is missing, and the file need not exist.
std::optional<std::string> not_an_exchange_request(platform::Paths& paths, const fs::path& file);

// Writes a request from this launcher (`parent_pid`, the engine's launch secret) to `file`,
// replacing it whole. The error is the system's text.
Status write_engine_request(const fs::path& file, const std::string& workspace,
                            bool download_resources, uint32_t parent_pid,
                            const std::string& launch_secret);

// The helper's answer, moved over status.json in one rename so the polling launcher meets the
// old file, none, or the whole new one. Failures are silent: the launcher's wait then runs out.
void write_engine_status(platform::Paths& paths, std::string_view state, std::string_view detail,
                         uint32_t parent_pid);

// status.json as it is now; none when it is missing or unreadable.
std::optional<EngineStatus> read_engine_status(platform::Paths& paths);

// Largest request or status file read; anything larger is unreadable.
inline constexpr std::size_t kExchangeFileCap = 64 * 1024;

}  // namespace norvu_lib::elevated
