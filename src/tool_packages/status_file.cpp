#include "tool_packages/status_file.h"

#include <set>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace norvu_lib::resources {

namespace fs = std::filesystem;

namespace {

// Reads the status in one pass: a value that is not what its place needs, or a key seen twice in
// one object, stops the parse.
class StatusReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool v) override {
    if (field() == Field::Ready) status_.ready = v;
    return scalar(Kind::Boolean);
  }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  bool number_unsigned(number_unsigned_t v) override {
    if (field() == Field::Elapsed) status_.elapsed = v;
    return scalar(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& v) override {
    if (in(Role::Items)) status_.items[key_] = v;
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Role role = Role::Other;
    if (frames_.empty()) {
      role = Role::Top;
    } else if (in(Role::Items)) {
      return false;
    } else if (field() == Field::Items) {
      role = Role::Items;
    } else if (in(Role::Top) && field() != Field::None) {
      return false;
    }
    frames_.push_back({role, true, {}, Field::None});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) return false;
    key_ = k;
    f.field = Field::None;
    if (f.role == Role::Top) {
      if (k == "items") f.field = Field::Items;
      if (k == "ready") f.field = Field::Ready;
      if (k == "elapsed") f.field = Field::Elapsed;
    }
    return true;
  }
  bool end_object() override {
    if (frames_.back().role == Role::Top) {
      const auto& keys = frames_.back().keys;
      complete_ = keys.count("items") && keys.count("ready") && keys.count("elapsed");
    }
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (frames_.empty() || in(Role::Items) || (in(Role::Top) && field() != Field::None)) {
      return false;
    }
    frames_.push_back({Role::Other, false, {}, Field::None});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override {
    return false;
  }

  std::optional<Status> result() const {
    if (!complete_) return std::nullopt;
    return status_;
  }

 private:
  enum class Role { Top, Items, Other };
  enum class Field { None, Items, Ready, Elapsed };
  enum class Kind { Boolean, Unsigned, String, Other };
  struct Frame {
    Role role;
    bool object;
    std::set<std::string> keys;
    Field field;  // of the key just read, in the top object
  };

  bool in(Role role) const { return !frames_.empty() && frames_.back().role == role; }
  Field field() const { return in(Role::Top) ? frames_.back().field : Field::None; }

  // A value that is neither an object nor an array, checked against its place.
  bool scalar(Kind kind) const {
    if (frames_.empty()) return false;  // the text must be an object
    if (in(Role::Items)) return kind == Kind::String;
    switch (field()) {
      case Field::Items:
        return false;
      case Field::Ready:
        return kind == Kind::Boolean;
      case Field::Elapsed:
        return kind == Kind::Unsigned;
      case Field::None:
        return true;
    }
    return false;
  }

  std::vector<Frame> frames_;
  std::string key_;
  Status status_;
  bool complete_ = false;
};

}  // namespace

std::string status_json(const Status& status) {
  Json items = Json::object();
  for (const auto& [name, state] : status.items) items[name] = state;
  Json out = Json::object();
  out["items"] = std::move(items);
  out["ready"] = status.ready;
  out["elapsed"] = status.elapsed;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Status> parse_status(std::string_view text) {
  // The parser would skip a byte order mark without a word; the file never has one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StatusReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true)) {
    return std::nullopt;
  }
  return reader.result();
}

void write_status_file(const fs::path& path, const Status& status) {
  // The helper's run goes on: the launcher only shows this progress, and the next change writes
  // the whole file again.
  if (auto written = write_replacing(path, status_json(status), 0644); !written) {
    log::warn(log::kResources, "the status file {} cannot be written: {}", path.string(),
              written.error());
  }
}

StatusFileWriter::StatusFileWriter(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(mu_);
  write_status_file(path_, status_);
}

void StatusFileWriter::record_package_status(const std::string& display_name,
                                             const std::string& status) {
  std::lock_guard lock(mu_);
  status_.items[display_name] = status;
  write_status_file(path_, status_);
}

void StatusFileWriter::finish(uint64_t elapsed) {
  std::lock_guard lock(mu_);
  status_.ready = true;
  status_.elapsed = elapsed;
  write_status_file(path_, status_);
}

}  // namespace norvu_lib::resources
