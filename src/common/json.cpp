// The JSON reader: nlohmann's tokenizer with a tree builder of our own on its public event
// interface, so that a repeated key (strict reading) and the nesting depth are decided while
// reading, before any memory is spent on what follows them.
#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/files.h"

namespace norvu_lib {

namespace {

// J is InputJson (sorted objects) or Json (objects in the text's order).
template <class J>
class TreeBuilder final : public nlohmann::json_sax<J> {
  using Sax = nlohmann::json_sax<J>;
  using typename Sax::binary_t;
  using typename Sax::number_float_t;
  using typename Sax::number_integer_t;
  using typename Sax::number_unsigned_t;
  using typename Sax::string_t;

 public:
  explicit TreeBuilder(bool refuse_repeated_keys) : refuse_repeated_keys_(refuse_repeated_keys) {}

  J root;
  std::optional<std::string> error;
  std::size_t error_byte = 0;  // 0: not a syntax error

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Level& level = open_.back();
    if (refuse_repeated_keys_ && !level.seen.insert(k).second) {
      return fail(fmt::format("duplicate field `{}`", k));
    }
    level.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const typename J::exception& e) override {
    if (!error) error_byte = position;
    return fail(e.what());
  }

 private:
  // An object's members are gathered in the order given and sorted once when it closes: inserting
  // each into the sorted map as it arrives costs a search through scattered nodes per key, which
  // grows faster than the text once the map outgrows the caches.
  struct Level {
    bool object = false;
    J array;
    std::vector<std::pair<std::string, J>> members;
    std::string key;
    std::unordered_set<std::string> seen;  // strict reading only
  };

  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  bool put(J value) {
    if (open_.empty()) {
      root = std::move(value);
    } else if (Level& level = open_.back(); level.object) {
      level.members.emplace_back(std::move(level.key), std::move(value));
    } else {
      level.array.push_back(std::move(value));
    }
    return true;
  }

  bool open(bool object) {
    if (open_.size() >= kMaxJsonDepth) {
      return fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
    }
    Level& level = open_.emplace_back();
    level.object = object;
    if (!object) level.array = J::array();
    return true;
  }

  bool close() {
    Level level = std::move(open_.back());
    open_.pop_back();
    if (!level.object) return put(std::move(level.array));
    if constexpr (std::is_same_v<J, InputJson>) {
      return put(sorted_object(level.members));
    } else {
      return put(ordered_object(level.members));
    }
  }

  static InputJson sorted_object(std::vector<std::pair<std::string, InputJson>>& members) {
    // Stable: of a key given more than once, the last one given ends a run of equal keys.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    InputJson object = InputJson::object();
    auto& map = object.get_ref<InputJson::object_t&>();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      map.emplace_hint(map.end(), std::move(members[i].first), std::move(members[i].second));
    }
    return object;
  }

  static Json ordered_object(std::vector<std::pair<std::string, Json>>& members) {
    // The ordered map searches all its keys on every insert; the members are placed in its
    // underlying list directly once an index has settled which of them stay.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
    Json object = Json::object();
    auto& list = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    list.reserve(last.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto it = last.find(members[i].first);
      if (it == last.end()) continue;  // placed already, at its first place
      const std::size_t keep = it->second;
      last.erase(it);
      list.emplace_back(std::move(members[i].first), std::move(members[keep].second));
    }
    return object;
  }

  const bool refuse_repeated_keys_;
  std::vector<Level> open_;
};

template <class J>
Result<J> read(std::string_view text, bool strict, std::size_t* error_byte = nullptr) {
  TreeBuilder<J> builder(strict);
  // strict: nothing but white space may follow the value.
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, J::input_format_t::json,
                               /*strict=*/true);
  if (!ok || builder.error) {
    if (error_byte) *error_byte = builder.error_byte;
    return make_error(builder.error.value_or("the JSON text cannot be read"));
  }
  return std::move(builder.root);
}

// Follows the path down the text and notes the keys of the object at its end. Only a stack of
// the open levels is kept, so any text the tokenizer reads is walked in its own memory.
class KeyOrderReader final : public nlohmann::json_sax<InputJson> {
 public:
  explicit KeyOrderReader(const std::vector<std::string_view>& path) : path_(path) {}

  std::vector<std::string> keys;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    Level& level = levels_.back();
    if (level.target && seen_.insert(k).second) keys.push_back(k);
    level.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const InputJson::exception&) override {
    return false;
  }

 private:
  struct Level {
    bool object = false;
    bool on_path = false;  // this value is the one the path names up to its depth
    bool target = false;
    std::string key;
  };

  bool open(bool object) {
    const std::size_t depth = levels_.size();
    bool on_path = depth == 0;
    if (depth > 0) {
      const Level& parent = levels_.back();
      on_path = parent.on_path && parent.object && depth <= path_.size() &&
                parent.key == path_[depth - 1];
    }
    levels_.push_back({object, on_path, on_path && object && depth == path_.size(), {}});
    return true;
  }

  bool close() {
    // Nothing after the target object matters.
    const bool done = levels_.back().target;
    levels_.pop_back();
    return !done;
  }

  const std::vector<std::string_view>& path_;
  std::vector<Level> levels_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::vector<std::string> object_keys_in_order(std::string_view text,
                                              const std::vector<std::string_view>& path) {
  KeyOrderReader reader(path);
  (void)InputJson::sax_parse(text.begin(), text.end(), &reader, InputJson::input_format_t::json,
                             /*strict=*/false);
  return std::move(reader.keys);
}

Result<InputJson> parse_json(std::string_view text) {
  return read<InputJson>(text, false);
}

Result<Json> parse_json_ordered(std::string_view text, std::size_t* error_byte) {
  return read<Json>(text, false, error_byte);
}

Result<InputJson> parse_json_strict(std::string_view text) {
  // The tokenizer would skip a byte order mark silently; no record of ours has one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error("expected value at line 1 column 1 (byte order mark)");
  }
  return read<InputJson>(text, true);
}

Result<InputJson> read_json_file(const std::filesystem::path& path, std::size_t cap) {
  auto text = read_file(path, cap);
  if (!text) return make_error(text.error());
  return parse_json_strict(*text);
}

std::optional<std::string> as_string(const InputJson& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<bool> as_bool(const InputJson& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::uint64_t> as_u64(const InputJson& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The tokenizer gives every whole number written with a minus sign as a signed one; of those,
  // only "-0" lies in range.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const InputJson& value) {
  auto v = as_u64(value);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

namespace {

template <class T>
Result<T> typed_field(const InputJson& object, std::string_view key,
                      std::optional<T> (*as)(const InputJson&), std::string_view expected) {
  auto it = object.find(key);
  if (it == object.end()) return make_error(fmt::format("missing field `{}`", key));
  auto v = as(*it);
  if (!v) {
    return make_error(fmt::format("invalid type: {}, expected {} for field `{}`", it->type_name(),
                                  expected, key));
  }
  return std::move(*v);
}

std::optional<const InputJson*> as_object(const InputJson& value) {
  if (!value.is_object()) return std::nullopt;
  return &value;
}

}  // namespace

Result<std::string> string_field(const InputJson& object, std::string_view key) {
  return typed_field<std::string>(object, key, as_string, "a string");
}

Result<bool> bool_field(const InputJson& object, std::string_view key) {
  return typed_field<bool>(object, key, as_bool, "a boolean");
}

Result<std::uint32_t> u32_field(const InputJson& object, std::string_view key) {
  return typed_field<std::uint32_t>(object, key, as_u32, "a whole number 0..4294967295");
}

Result<std::uint64_t> u64_field(const InputJson& object, std::string_view key) {
  return typed_field<std::uint64_t>(object, key, as_u64, "a whole number 0..18446744073709551615");
}

Result<const InputJson*> object_field(const InputJson& object, std::string_view key) {
  return typed_field<const InputJson*>(object, key, as_object, "an object");
}

}  // namespace norvu_lib
