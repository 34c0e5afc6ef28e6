#include "elevated/exchange.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <variant>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"
#include "engine/sidecar.h"
#include "platform/os.h"

namespace norvu_lib::elevated {

namespace {

enum class Type { Text, U32, Bool };
using Value = std::variant<std::string, uint32_t, bool>;

struct Field {
  std::string_view name;
  Type type;
};

constexpr std::array<Field, 5> kRequestFields{{{"version", Type::U32},
                                               {"parent_pid", Type::U32},
                                               {"workspace", Type::Text},
                                               {"launch_secret", Type::Text},
                                               {"download_resources", Type::Bool}}};
constexpr std::array<Field, 3> kStatusFields{
    {{"state", Type::Text}, {"detail", Type::Text}, {"parent_pid", Type::U32}}};

// One pass over the text. nlohmann's own reader keeps the last of two equal keys and converts
// nothing we could refuse afterwards, so the record is taken field by field as the parser meets it.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  template <std::size_t N>
  explicit RecordReader(const std::array<Field, N>& fields)
      : fields_(fields.begin(), fields.end()), values_(N) {}

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool v) override { return scalar(Value(v)); }
  bool number_integer(number_integer_t v) override {
    // Only "-0" is a whole number from 0 up that reaches here.
    if (v == 0) return scalar(Value(uint32_t{0}));
    return scalar(std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > std::numeric_limits<uint32_t>::max()) return scalar(std::nullopt);
    return scalar(Value(static_cast<uint32_t>(v)));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t& v) override { return scalar(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Mode::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Mode::Array); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    target_ = kSkip;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != k) continue;
      if (values_[i]) return false;  // a field given twice
      target_ = static_cast<int>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    return false;
  }

  // The values in field order, once the whole text was read.
  std::optional<std::vector<Value>> values() const {
    std::vector<Value> out;
    for (const auto& v : values_) {
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    return out;
  }

 private:
  enum class Mode { None, Object, Array };
  static constexpr int kSkip = -1;

  // The field the next value at the top level belongs to; kSkip for an unknown key's value.
  int slot() {
    if (mode_ == Mode::Object) return target_;
    if (next_ >= fields_.size()) return -2;  // an array with too many values
    return static_cast<int>(next_++);
  }

  bool open(Mode mode) {
    if (depth_ == 0) {
      mode_ = mode;
      ++depth_;
      return true;
    }
    if (depth_ == 1 && slot() != kSkip) return false;  // no field holds an object or array
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1) target_ = kSkip;
    return true;
  }

  bool scalar(std::optional<Value> v) {
    if (depth_ == 0) return false;  // the text must be an object or an array
    if (depth_ > 1) return true;    // inside an unknown key's value
    int i = slot();
    target_ = kSkip;
    if (i == kSkip) return true;
    if (i < 0 || !v) return false;
    Type want = fields_[static_cast<std::size_t>(i)].type;
    bool fits = (want == Type::Text && std::holds_alternative<std::string>(*v)) ||
                (want == Type::U32 && std::holds_alternative<uint32_t>(*v)) ||
                (want == Type::Bool && std::holds_alternative<bool>(*v));
    if (!fits) return false;
    values_[static_cast<std::size_t>(i)] = std::move(*v);
    return true;
  }

  std::vector<Field> fields_;
  std::vector<std::optional<Value>> values_;
  Mode mode_ = Mode::None;
  int depth_ = 0;
  int target_ = kSkip;
  std::size_t next_ = 0;
};

template <std::size_t N>
std::optional<std::vector<Value>> read_record(std::string_view bytes,
                                              const std::array<Field, N>& fields) {
  // The parser would pass over a byte order mark without a word; only white space may surround
  // the value.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  RecordReader reader(fields);
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &reader, Json::input_format_t::json, true)) {
    return std::nullopt;
  }
  return reader.values();
}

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

Result<fs::path> engine_dir(platform::Paths& paths) {
  auto data = paths.local_app_data_dir();
  if (!data) return make_error("no per-user data folder");
  fs::path dir = *data / "norvu" / "engine";
  if (auto st = make_private_dir(dir); !st) return make_error(st.error());
  return dir;
}

Result<fs::path> engine_dir() {
  return engine_dir(*platform::os().paths);
}

std::string prompt_request_name(uint32_t pid) {
  return fmt::format("request-{}.json", pid);
}

std::optional<std::string> not_an_exchange_request(platform::Paths& paths, const fs::path& file) {
  const std::string name = file.filename().string();
  constexpr std::string_view kPrefix = "request-";
  constexpr std::string_view kSuffix = ".json";
  bool named = name == kTaskRequestFile;
  if (!named && name.size() > kPrefix.size() + kSuffix.size() && name.rfind(kPrefix, 0) == 0 &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    const std::string digits =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    named = digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos;
  }
  if (!named) return fmt::format("{} is not named like a request", file.string());
  auto data = paths.local_app_data_dir();
  if (!data) return std::string("no per-user data folder");
  const fs::path dir = *data / "norvu" / "engine";
  if (auto st = check_private_dir(dir); !st) return st.error();
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::equivalent(parent, dir, ec) || ec) {
    return fmt::format("{} is not in the exchange folder {}", file.string(), dir.string());
  }
  return std::nullopt;
}

Status write_engine_request(const fs::path& file, const std::string& workspace,
                            bool download_resources, uint32_t parent_pid,
                            const std::string& launch_secret) {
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
  if (!text) return;
  auto dir = engine_dir(paths);
  if (!dir) return;
  (void)write_replacing(*dir / kStatusFile, *text, 0600);
}

void write_engine_status(std::string_view state, std::string_view detail, uint32_t parent_pid) {
  write_engine_status(*platform::os().paths, state, detail, parent_pid);
}

std::optional<EngineStatus> read_engine_status(platform::Paths& paths) {
  auto dir = engine_dir(paths);
  if (!dir) return std::nullopt;
  auto bytes = read_file(*dir / kStatusFile, kExchangeFileCap);
  if (!bytes) return std::nullopt;
  return parse_engine_status(*bytes);
}

}  // namespace norvu_lib::elevated
