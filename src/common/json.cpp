// The JSON reader: nlohmann's tokenizer with a tree builder of our own on its public event
// interface, so that a repeated key and the nesting depth are decided while reading, before any
// memory is spent on what follows them.
#include "common/json.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/files.h"

namespace norvu_lib {

namespace {

class TreeBuilder final : public nlohmann::json_sax<InputJson> {
 public:
  explicit TreeBuilder(bool refuse_repeated_keys) : refuse_repeated_keys_(refuse_repeated_keys) {}

  InputJson root;
  std::optional<std::string> error;

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool v) override { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(v) != nullptr; }
  bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(InputJson::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(InputJson::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Values go in when they arrive, so every earlier key of this object is already there.
    if (refuse_repeated_keys_ && open_.back()->contains(k)) {
      return fail(fmt::format("duplicate field `{}`", k));
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const InputJson::exception& e) override {
    return fail(e.what());
  }

 private:
  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  // Where the value lands: the root, the end of the open array, or the open object under the last
  // key (replacing an earlier value of that key). Pointers stay valid while their level is open:
  // nothing is added to a parent until its open child is closed.
  InputJson* put(InputJson value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    InputJson& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    InputJson& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool open(InputJson value) {
    if (open_.size() >= kMaxJsonDepth) {
      return fail(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
    }
    open_.push_back(put(std::move(value)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  const bool refuse_repeated_keys_;
  std::vector<InputJson*> open_;
  std::string key_;
};

Result<InputJson> read(std::string_view text, bool strict) {
  TreeBuilder builder(strict);
  // strict: nothing but white space may follow the value.
  const bool ok = InputJson::sax_parse(text.begin(), text.end(), &builder,
                                       InputJson::input_format_t::json, /*strict=*/true);
  if (!ok || builder.error) {
    return make_error(builder.error.value_or("the JSON text cannot be read"));
  }
  return std::move(builder.root);
}

}  // namespace

Result<InputJson> parse_json(std::string_view text) {
  return read(text, false);
}

Result<InputJson> parse_json_strict(std::string_view text) {
  // The tokenizer would skip a byte order mark silently; no record of ours has one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_error("expected value at line 1 column 1 (byte order mark)");
  }
  return read(text, true);
}

Result<InputJson> read_json_file(const std::filesystem::path& path, std::size_t cap) {
  auto text = read_file(path, cap);
  if (!text) return make_error(text.error());
  return parse_json_strict(*text);
}

Result<std::string> string_field(const InputJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return make_error(fmt::format("missing field `{}`", key));
  if (!it->is_string()) {
    return make_error(
        fmt::format("invalid type: {}, expected a string for field `{}`", it->type_name(), key));
  }
  return it->get<std::string>();
}

}  // namespace norvu_lib
