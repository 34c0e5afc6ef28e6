/*
 * Turns engine requests and status answers into compact JSON and reads them back through one
 * table-driven reader shared by both records. Writing goes from the struct to a Json object, then
 * to text through compact, then to write_replacing with mode 0600. Reading goes from bytes through
 * read_record, which checks every field against kRequestFields or kStatusFields and returns the
 * values in table order; the parse functions then take them by position. Each field table must
 * therefore keep the order of the std::get indices in its parse function. The file helpers work
 * only in the per-user exchange folder that engine_dir yields.
 */
#include "elevated/exchange.h"

#include <fmt/format.h>

#include <array>
#include <variant>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "engine/sidecar.h"

namespace norvu_lib::elevated {

namespace {

// The variant alternative a field must hold; value_as builds exactly that alternative, so std::get
// on the result can rely on it.
enum class Type { Text, U32, Bool };
using Value = std::variant<std::string, uint32_t, bool>;

struct Field {
  std::string_view name;
  Type type;
};

// The order here is the order an array form must use and the index each value gets in
// parse_engine_request.
constexpr std::array<Field, 5> kRequestFields{{{"version", Type::U32},
                                               {"parent_pid", Type::U32},
                                               {"workspace", Type::Text},
                                               {"launch_secret", Type::Text},
                                               {"download_resources", Type::Bool}}};
// Indices 0..2 are the ones parse_engine_status reads.
constexpr std::array<Field, 3> kStatusFields{
    {{"state", Type::Text}, {"detail", Type::Text}, {"parent_pid", Type::U32}}};

// A value of the wrong JSON kind yields none, which makes the whole record unreadable.
std::optional<Value> value_as(Type type, const InputJson& v) {
  switch (type) {
    case Type::Text:
      if (auto t = as_string(v)) return Value(std::move(*t));
      return std::nullopt;
    case Type::U32:
      if (auto n = as_u32(v)) return Value(*n);
      return std::nullopt;
    case Type::Bool:
      if (auto b = as_bool(v)) return Value(*b);
      return std::nullopt;
  }
  // Reached only if `type` holds a value outside the enum.
  return std::nullopt;
}

// The values in field order, from an object that holds each field (other keys skipped) or from an
// array of exactly the field values in field order.
template <std::size_t N>
std::optional<std::vector<Value>> read_record(std::string_view bytes,
                                              const std::array<Field, N>& fields) {
  auto doc = parse_json_strict(bytes);
  if (!doc) return std::nullopt;
  // An array must hold exactly N values: a request array needs five and a status array three, or
  // the record is refused.
  if (doc->is_array() && doc->size() != N) return std::nullopt;
  if (!doc->is_array() && !doc->is_object()) return std::nullopt;
  std::vector<Value> out;
  for (std::size_t i = 0; i < N; ++i) {
    const InputJson* raw = nullptr;
    if (doc->is_array()) {
      // The size check above keeps `i` within the array.
      raw = &(*doc)[i];
    } else if (auto it = doc->find(fields[i].name); it != doc->end()) {
      raw = &*it;
    }
    // Null here means an object lacks this field's key.
    if (!raw) return std::nullopt;
    auto v = value_as(fields[i].type, *raw);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// A dump failure, such as text that is not valid UTF-8, comes back as an error instead of an
// exception.
Result<std::string> compact(const Json& record) {
  try {
    return record.dump();
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

Result<std::string> request_json(const EngineRequest& r) {
  Json out = Json::object();
  out["version"] = r.version;
  out["parent_pid"] = r.parent_pid;
  out["workspace"] = r.workspace;
  out["launch_secret"] = r.launch_secret;
  out["download_resources"] = r.download_resources;
  return compact(out);
}

Result<std::string> status_json(const EngineStatus& s) {
  Json out = Json::object();
  out["state"] = s.state;
  out["detail"] = s.detail;
  out["parent_pid"] = s.parent_pid;
  return compact(out);
}

std::optional<EngineRequest> parse_engine_request(std::string_view bytes) {
  auto v = read_record(bytes, kRequestFields);
  if (!v) return std::nullopt;
  // read_record has already matched each value to its table type, so none of these std::get calls
  // can throw.
  return EngineRequest{std::get<uint32_t>((*v)[0]), std::get<uint32_t>((*v)[1]),
                       std::get<std::string>((*v)[2]), std::get<std::string>((*v)[3]),
                       std::get<bool>((*v)[4])};
}

std::optional<EngineStatus> parse_engine_status(std::string_view bytes) {
  auto v = read_record(bytes, kStatusFields);
  if (!v) return std::nullopt;
  return EngineStatus{std::get<std::string>((*v)[0]), std::get<std::string>((*v)[1]),
                      std::get<uint32_t>((*v)[2])};
}

// The folder is made private when missing and checked each call, so a folder that cannot be ours
// alone fails here.
Result<fs::path> engine_dir(platform::Paths& paths) {
  auto data = paths.local_app_data_dir();
  if (!data) return make_error("no per-user data folder");
  fs::path dir = *data / "norvu" / "engine";
  if (auto st = make_private_dir(dir); !st) return make_error(st.error());
  return dir;
}

// Pid 4242 gives "request-4242.json".
std::string prompt_request_name(uint32_t pid) {
  return fmt::format("request-{}.json", pid);
}

std::optional<std::string> not_an_exchange_request(platform::Paths& paths, const fs::path& file) {
  const std::string name = file.filename().string();
  constexpr std::string_view kPrefix = "request-";
  constexpr std::string_view kSuffix = ".json";
  // Besides request.json, "request-" + 1 to 10 decimal digits + ".json" passes. "request-.json"
  // fails the length test, and an 11-digit number is refused because the largest 32-bit pid has 10
  // digits.
  bool named = name == kTaskRequestFile;
  if (!named && name.size() > kPrefix.size() + kSuffix.size() && name.rfind(kPrefix, 0) == 0 &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    const std::string digits =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    named = digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos;
  }
  if (!named) return fmt::format("{} is not named like a request", file.string());
  // Only checks the folder, through check_private_dir, and never creates it.
  auto data = paths.local_app_data_dir();
  if (!data) return std::string("no per-user data folder");
  const fs::path dir = *data / "norvu" / "engine";
  if (auto st = check_private_dir(dir); !st) return st.error();
  // A bare file name is compared against the current folder.
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  // fs::equivalent reports an error when either path is missing; that counts as not in the folder
  // too.
  if (!fs::equivalent(parent, dir, ec) || ec) {
    return fmt::format("{} is not in the exchange folder {}", file.string(), dir.string());
  }
  return std::nullopt;
}

Status write_engine_request(const fs::path& file, const std::string& workspace,
                            bool download_resources, uint32_t parent_pid,
                            const std::string& launch_secret) {
  // version keeps its default, kRequestVersion.
  EngineRequest request;
  request.parent_pid = parent_pid;
  request.workspace = workspace;
  request.launch_secret = launch_secret;
  request.download_resources = download_resources;
  auto text = request_json(request);
  if (!text) return make_error(text.error());
  return write_replacing(file, *text, 0600);
}

void write_engine_status(platform::Paths& paths, std::string_view state, std::string_view detail,
                         uint32_t parent_pid) {
  // A detail may carry a system text or a path that is not UTF-8; it is only read by people.
  auto text = status_json({lossy_utf8(state), lossy_utf8(detail), parent_pid});
  // Any failure ends the write quietly, so the launcher's wait runs out.
  if (!text) return;
  // engine_dir may create the folder here.
  auto dir = engine_dir(paths);
  if (!dir) return;
  if (auto written = write_replacing(*dir / kStatusFile, *text, 0600); !written) {
    log::warn(log::kElevated, "the engine status file cannot be written: {}", written.error());
  }
}

std::optional<EngineStatus> read_engine_status(platform::Paths& paths) {
  auto dir = engine_dir(paths);
  if (!dir) return std::nullopt;
  // Files over kExchangeFileCap (64 KiB) read as unreadable.
  auto bytes = read_file(*dir / kStatusFile, kExchangeFileCap);
  if (!bytes) return std::nullopt;
  // An answer from an earlier or another run still parses; callers must compare parent_pid.
  return parse_engine_status(*bytes);
}

}  // namespace norvu_lib::elevated
