#pragma once
// Desktop Entry files (the freedesktop.org format of autostart entries, URL handlers and app
// shortcuts): one writer and one reader, so every entry is quoted and escaped the same way.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace norvu_lib::platform::posix::desktop_entry {

// Keys of the [Desktop Entry] group in the order written; values unescaped.
using Keys = std::vector<std::pair<std::string, std::string>>;

// A string value escaped for the file: backslash, line feed, tab and carriage return as \\ \n \t
// \r, a leading space as \s.
std::string escape_value(std::string_view value);
// The reverse; an unknown escape stays as written.
std::string unescape_value(std::string_view value);

// One argument of an Exec value: quoted when it holds a reserved character (inside the quotes ",
// `, $ and \ get a backslash), and every % doubled so it is never read as a field code.
std::string quote_exec_arg(const std::string& arg);
// The Exec value (before escape_value) that runs the argument vector; a program path holding '%'
// is started through env, which GLib finds.
std::string exec_value(const std::vector<std::string>& argv);
// The argument vector an Exec value (after unescape_value) stands for; none when its quoting is
// broken. Field codes other than %% are kept as written; the env that exec_value puts before a
// program path holding '%' is dropped.
std::optional<std::vector<std::string>> parse_exec(std::string_view value);

// A text for a value that shows it (a name, a comment): the control characters no value can carry
// become spaces.
std::string plain_text(std::string_view value);

// One "Key=value" line (no line end), the value escaped; refused as text() refuses.
Result<std::string> key_line(std::string_view key, std::string_view value);
// The file's text: "[Desktop Entry]", then "Key=value" a line. Refused: a key that is not
// [A-Za-z0-9-] (locale suffixes are not written), a value with a control character other than
// those escape_value writes.
Result<std::string> text(const Keys& keys);
// Writes the file whole (folders made as needed, the file replaced atomically, with `mode`).
Status write(const std::filesystem::path& target, const Keys& keys, mode_t mode = 0644);
// The [Desktop Entry] group of a file's text, values unescaped; lines of other groups, comments
// and lines without '=' are passed over.
Keys read_group(std::string_view file_text);

}  // namespace norvu_lib::platform::posix::desktop_entry
