/*
 * Writes and reads Desktop Entry text so both sides use one escaping scheme. Values go through
 * escape_value on the way out and unescape_value on the way back. key_line checks the key and the
 * value before escaping. text joins the group header and those lines, and write puts the result on
 * disk through write_replacing once the parent folders exist. Exec values are built by
 * quote_exec_arg and exec_value and split back by parse_exec, which collapses the doubled '%' and
 * drops the env prefix. read_group keeps only keys of the [Desktop Entry] group.
 */
#include "platform/xdg/desktop_entry.h"

#include <sstream>
#include <system_error>

#include "common/files.h"

namespace norvu_lib::platform::posix::desktop_entry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
// Any of these characters makes quote_exec_arg wrap the argument in double quotes; an empty
// argument is quoted too.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// The prefix exec_value puts before a program path holding '%'; parse_exec removes it again.
constexpr const char* kEnv = "/usr/bin/env";

// Only ASCII letters, digits and '-' pass, so "Name[de]", "X_Y" and an empty key are refused.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Works one character at a time; '=', '%' and non-ASCII bytes pass unchanged. For example, " a\tb"
// becomes "\sa\tb".
std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Readers drop blanks after '='; a leading space survives only escaped.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte other than a backslash, or a backslash that ends the text, is copied as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    switch (n) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps both characters, so "a\;b" comes back as "a\;b".
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

std::string quote_exec_arg(const std::string& arg) {
  std::string body;
  for (char c : arg) {
    body += c;
    // '%' is doubled before the quoting test, and '%' is not reserved, so "50%" comes out unquoted
    // as "50%%".
    if (c == '%') body += '%';
  }
  // Example: "/opt/my app" holds a space, so it becomes "\"/opt/my app\"" with the quotes
  // included.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) return body;
  std::string out = "\"";
  for (char c : body) {
    // Inside the quotes only these four characters need a backslash; the other reserved characters
    // are covered by the quotes alone.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string exec_value(const std::vector<std::string>& argv) {
  std::string out;
  // GLib looks for the program under its Exec text before it expands "%%", so it refuses an entry
  // whose program path holds a '%' spelled as the format wants it; env is found, and gets the
  // expanded path. (A path that also holds '=' would be taken by env for a variable: it keeps the
  // plain form.)
  if (!argv.empty() && argv.front().find('%') != std::string::npos &&
      argv.front().find('=') == std::string::npos) {
    // Because out is already non-empty, the loop puts a space before the first argument. For
    // example, argv {"/a%b"} gives "/usr/bin/env /a%%b".
    out = kEnv;
  }
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += quote_exec_arg(arg);
  }
  return out;
}

// Works in two passes: first it splits on spaces while honouring double quotes, then it collapses
// "%%". Only a space separates arguments, so a tab stays inside one. A run of spaces makes no
// empty argument, but a quoted "" does, because it sets in_arg.
std::optional<std::vector<std::string>> parse_exec(std::string_view s) {
  std::vector<std::string> argv;
  std::string cur;
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      // Inside quotes a backslash escapes only the four characters quote_exec_arg escapes; any
      // other backslash is kept as written.
      if (c == '\\' && i + 1 < s.size() &&
          std::string_view("\"`$\\").find(s[i + 1]) != std::string_view::npos) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ') {
      if (in_arg) argv.push_back(cur);
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = true;
      in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  // An unclosed quote rejects the whole value; for example, "\"/opt/a" gives none.
  if (quoted) return std::nullopt;
  if (in_arg) argv.push_back(cur);
  // "%%" stands for one '%'.
  for (auto& arg : argv) {
    std::string out;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      out += arg[i];
      // Each "%%" becomes one '%', so "a%%b" gives "a%b" and "%%%%" gives "%%". A single "%u" is
      // kept as written.
      if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
    }
    arg = std::move(out);
  }
  // This uses the same test as exec_value, so an Exec value that starts with env before a path
  // without '%' keeps its env.
  if (argv.size() > 1 && argv.front() == kEnv && argv[1].find('%') != std::string::npos) {
    argv.erase(argv.begin());
  }
  return argv;
}

std::string plain_text(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // These are exactly the bytes key_line refuses, so plain_text's output always passes key_line.
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) c = ' ';
  }
  return out;
}

Result<std::string> key_line(std::string_view key, std::string_view value) {
  // The key is checked before the value, so a bad key is reported even when the value is bad too.
  if (!valid_key(key)) return make_error("invalid desktop entry key: " + std::string(key));
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) {
      return make_error("the value of " + std::string(key) + " holds a control character");
    }
  }
  std::string out(key);
  out += '=';
  out += escape_value(value);
  return out;
}

Result<std::string> text(const Keys& keys) {
  std::string out(kGroup);
  out += '\n';
  for (const auto& [key, value] : keys) {
    auto line = key_line(key, value);
    // The first refused line ends the call with its error, and no partial text is returned.
    if (!line) return make_error(line.error());
    out += *line;
    out += '\n';
  }
  return out;
}

Status write(const fs::path& target, const Keys& keys, mode_t mode) {
  auto body = text(keys);
  if (!body) return make_error(body.error());
  std::error_code ec;
  // An existing folder is not an error here; only a failure to create one stops the write.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return make_error("cannot create " + target.parent_path().string() + ": " + ec.message());
  // A session that reads the folder meanwhile sees the old entry or the new one, never half.
  if (auto st = write_replacing(target, *body, mode); !st) {
    return make_error("cannot write " + target.string() + ": " + st.error());
  }
  return {};
}

Keys read_group(std::string_view file_text) {
  Keys out;
  std::istringstream in{std::string(file_text)};
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    // Dropping the CR makes CRLF files read the same as LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // Any '[' line switches group, and only the exact header enables reading, so a later group
    // such as "[Desktop Action x]" ends it.
    if (line.front() == '[') {
      in_group = line == kGroup;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    out.emplace_back(std::move(key), unescape_value(value));
  }
  return out;
}

}  // namespace norvu_lib::platform::posix::desktop_entry
