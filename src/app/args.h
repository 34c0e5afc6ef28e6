#pragma once
// Decoding a page's arguments by name, for the commands and the page services alike: each decoder
// answers the value or the argument error the page sees,
// "invalid args `{key}` for command `{command}`: {detail}".

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace norvu_lib {

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view detail);
// How an argument mismatch names the value found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const InputJson& value);
std::string describe_json_value(const Json& value);

// The value of a required key: "command {} missing required key {}" when absent.
Result<const InputJson*> arg_lookup(std::string_view command, const InputJson& args,
                                    std::string_view key);
// "invalid type: {found}, expected {expected}"
Error arg_type_mismatch(std::string_view command, std::string_view key, const InputJson& found,
                        std::string_view expected);

Result<bool> arg_bool(std::string_view command, const InputJson& args, std::string_view key);
Result<std::string> arg_string(std::string_view command, const InputJson& args,
                               std::string_view key);
// A list of at most `max` texts: a page's list is bounded before any of it is copied.
Result<std::vector<std::string>> arg_strings(
    std::string_view command, const InputJson& args, std::string_view key,
    std::size_t max = std::numeric_limits<std::size_t>::max());
Result<uint32_t> arg_u32(std::string_view command, const InputJson& args, std::string_view key);
// The value as the page sent it; its owner decodes it (and words its own mismatch errors).
Result<Json> arg_raw(std::string_view command, const InputJson& args, std::string_view key);
// The same with the object's keys in the page's order (those `order` does not name follow,
// sorted), for an owner that reports the first problem in the page's text.
Result<Json> arg_raw_in_order(std::string_view command, const InputJson& args, std::string_view key,
                              const std::vector<std::string>& order);

// Optional keys: absent or null give none; any other value must have the type.
Result<std::optional<bool>> arg_opt_bool(std::string_view command, const InputJson& args,
                                         std::string_view key);
Result<std::optional<std::string>> arg_opt_string(std::string_view command, const InputJson& args,
                                                  std::string_view key);

}  // namespace norvu_lib
