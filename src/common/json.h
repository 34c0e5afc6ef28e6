#pragma once
// JSON in two forms. What the program writes (replies, events, records of its own) keeps its
// declared key order: `Json`. What it reads from outside (a page's arguments, a file, a peer's
// answer) is only looked up by key and may be as large as the sender likes: `InputJson`, whose
// objects are sorted maps, so reading n keys costs n log n where the ordered form, which searches
// its keys on every insert, costs n squared.
//
// Every text from outside is read through parse_json, parse_json_ordered, parse_json_strict or
// read_json_file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace norvu_lib {

using Json = nlohmann::ordered_json;
using InputJson = nlohmann::json;

// Nesting deeper than any message or record of ours is refused: every open level costs memory,
// and code that walks a value (dump, comparison) recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 512;

// One JSON value with nothing but white space after it, read as a browser's JSON.parse reads it: a
// key given twice keeps its last value. For messages of peers that write JSON with a JSON library
// (pages, the engine, another copy of this program). The error is the reader's text.
Result<InputJson> parse_json(std::string_view text);

// parse_json for a document that is passed on as it came: each object keeps its keys in the
// order the text gives them (a key given twice keeps its first place and its last value, as
// JSON.parse does), built in time that grows with the text, not its square. When the text is not
// JSON, `error_byte` (if given) receives the place, counted from 1, of the byte the reader could
// not take; 0 when the text was refused for its nesting rather than its syntax.
Result<Json> parse_json_ordered(std::string_view text, std::size_t* error_byte = nullptr);

// The strict reader, for records that another process writes and that the program must not
// guess about: a key given twice in one object ("duplicate field `k`") and a byte order mark make
// the text unreadable too. Field types are checked by the record's reader (string_field).
Result<InputJson> parse_json_strict(std::string_view text);

// A record file read strictly: a regular file of at most `cap` bytes (read_file in
// common/files.h), then parse_json_strict. The error is the system's or the reader's text; the
// caller names the file.
Result<InputJson> read_json_file(const std::filesystem::path& path, std::size_t cap);

// The keys of the object reached from the top of `text` through `path` (object keys, outermost
// first; empty: the top value itself), in the order the text gives them, each once at its first
// place (as a browser's JSON.parse orders them). Empty when the text holds no object there or
// cannot be read. InputJson's objects are sorted; this is for the reader whose errors must follow
// the sender's own order.
std::vector<std::string> object_keys_in_order(std::string_view text,
                                              const std::vector<std::string_view>& path);

// The keys of one argument's object in the order the page wrote them (given the argument's key),
// for as long as the call that hands it over runs.
using ArgKeyOrder = std::function<std::vector<std::string>(std::string_view key)>;

// One value of a strict record taken as its type, or none. A whole number is written without a
// fraction or an exponent ("2.0" and "2e0" are none) and lies from 0 to the type's largest ("-0"
// is 0).
std::optional<std::string> as_string(const InputJson& value);
std::optional<bool> as_bool(const InputJson& value);
std::optional<std::uint32_t> as_u32(const InputJson& value);
std::optional<std::uint64_t> as_u64(const InputJson& value);

// A field of a strict record, typed as above: "missing field `k`", or "invalid type: <found>,
// expected <what> for field `k`" (what: a string, a boolean, a whole number 0..<largest>, an
// object).
Result<std::string> string_field(const InputJson& object, std::string_view key);
Result<bool> bool_field(const InputJson& object, std::string_view key);
Result<std::uint32_t> u32_field(const InputJson& object, std::string_view key);
Result<std::uint64_t> u64_field(const InputJson& object, std::string_view key);
// The object a field holds, pointing into `object`.
Result<const InputJson*> object_field(const InputJson& object, std::string_view key);

}  // namespace norvu_lib
