/*
 * Decodes a page's command arguments by key: required keys go through arg_lookup and optional ones
 * through present, then each decoder checks the JSON type and answers either the value or an error
 * worded by invalid_args_error. Mismatch texts name the value found through describe_value, one
 * template serving both InputJson and Json. arg_raw and arg_raw_in_order hand the value on
 * undecoded, the latter rebuilding an object so that the keys named in `order` come first.
 */
#include "app/args.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

namespace norvu_lib {

namespace {

template <class J>
std::string describe_value(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>());
    case J::value_t::number_integer:
      return fmt::format("integer `{}`", value.template get<int64_t>());
    case J::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.template get<uint64_t>());
    case J::value_t::number_float: {
      std::string text = fmt::format("{}", value.template get<double>());
      // fmt writes the shortest form, so 2.0 comes out as "2" and gains ".0" to read "2.0"; "1.5",
      // "1e+20", "inf" and "nan" already hold one of these characters and stay as they are.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case J::value_t::string:
      // The dump gives the quoted, escaped text; invalid UTF-8 inside it is replaced rather than
      // thrown on, so describing a bad string never fails.
      return fmt::format("string {}", value.dump(-1, ' ', false, J::error_handler_t::replace));
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    // Any other kind, such as a binary value, reads as bytes.
    default:
      return "bytes";
  }
}

}  // namespace

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string describe_json_value(const InputJson& value) {
  return describe_value(value);
}

std::string describe_json_value(const Json& value) {
  return describe_value(value);
}

Result<const InputJson*> arg_lookup(std::string_view command, const InputJson& args,
                                    std::string_view key) {
  // Arguments that are no object count as missing every key.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  // The detail names command and key again, e.g. key "id" of "open": "invalid args `id` for
  // command `open`: command open missing required key id".
  return make_error(invalid_args_error(
      key, command, fmt::format("command {} missing required key {}", command, key)));
}

Error arg_type_mismatch(std::string_view command, std::string_view key, const InputJson& found,
                        std::string_view expected) {
  return make_error(invalid_args_error(
      key, command,
      fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected)));
}

Result<bool> arg_bool(std::string_view command, const InputJson& args, std::string_view key) {
  auto v = arg_lookup(command, args, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_boolean()) return arg_type_mismatch(command, key, **v, "a boolean");
  return (*v)->get<bool>();
}

Result<std::string> arg_string(std::string_view command, const InputJson& args,
                               std::string_view key) {
  auto v = arg_lookup(command, args, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_string()) return arg_type_mismatch(command, key, **v, "a string");
  return (*v)->get<std::string>();
}

Result<std::vector<std::string>> arg_strings(std::string_view command, const InputJson& args,
                                             std::string_view key, std::size_t max) {
  auto v = arg_lookup(command, args, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_array()) return arg_type_mismatch(command, key, **v, "a sequence");
  // The size is checked before any element is read; with the default max no list is too long.
  if ((*v)->size() > max) {
    return make_error(invalid_args_error(
        key, command, fmt::format("{} elements, more than the limit of {}", (*v)->size(), max)));
  }
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    // The first element that is no string fails the whole list, and the error describes that
    // element, not the list.
    if (!item.is_string()) return arg_type_mismatch(command, key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<uint32_t> arg_u32(std::string_view command, const InputJson& args, std::string_view key) {
  auto v = arg_lookup(command, args, key);
  if (!v) return make_error(v.error());
  const InputJson& value = **v;
  // A number may be held unsigned or signed; both are accepted in 0..4294967295. Traced:
  // 4294967296 passes neither check and -1 fails the signed one, both ending in "invalid value ...
  // expected u32"; 5.0 or "5" is no integer and gets the type mismatch instead.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0 &&
      value.get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(value.get<int64_t>());
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return make_error(invalid_args_error(
        key, command, fmt::format("invalid value: {}, expected u32", describe_json_value(value))));
  }
  return arg_type_mismatch(command, key, value, "u32");
}

Result<Json> arg_raw(std::string_view command, const InputJson& args, std::string_view key) {
  auto v = arg_lookup(command, args, key);
  if (!v) return make_error(v.error());
  return Json(**v);
}

Result<Json> arg_raw_in_order(std::string_view command, const InputJson& args, std::string_view key,
                              const std::vector<std::string>& order) {
  auto v = arg_lookup(command, args, key);
  if (!v) return make_error(v.error());
  const InputJson& value = **v;
  // Only objects are reordered; any other value comes back as it is.
  if (!value.is_object()) return Json(value);
  // Gathered first and made into the object at once: the ordered form searches its keys on every
  // insert, and a page may send as many keys as it likes.
  std::vector<std::pair<const std::string, Json>> members;
  // Views into the input object's own keys, valid while `value` lives; they keep a name listed
  // twice in `order` from going in twice.
  std::unordered_set<std::string_view> placed;
  for (const auto& name : order) {
    auto it = value.find(name);
    // Names in `order` that the object lacks are skipped. Example: order {"b","a"} over
    // {a:1,c:3,b:2} gives b, a, then c.
    if (it != value.end() && placed.insert(it.key()).second) members.emplace_back(name, Json(*it));
  }
  // The keys `order` did not name follow in the input object's own iteration order.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!placed.count(it.key())) members.emplace_back(it.key(), Json(*it));
  }
  return Json(Json::object_t(members.begin(), members.end()));
}

namespace {

// Null pointer for arguments that are no object, an absent key or a null value, so an optional key
// sent as null is treated as not sent.
const InputJson* present(const InputJson& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<std::optional<bool>> arg_opt_bool(std::string_view command, const InputJson& args,
                                         std::string_view key) {
  const InputJson* v = present(args, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return arg_type_mismatch(command, key, *v, "a boolean");
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<std::string>> arg_opt_string(std::string_view command, const InputJson& args,
                                                  std::string_view key) {
  const InputJson* v = present(args, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return arg_type_mismatch(command, key, *v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace norvu_lib
