/*
 * Manages the desktop entry in the autostart folder that starts the program at log-in. enable
 * joins the executable and the launch arguments into an argv, quotes each element with quote_arg,
 * escapes the joined line with escape_string_value, and writes the whole entry through
 * write_replacing. is_enabled reads the file and uses parse_entry to pick out Exec, Hidden and
 * X-GNOME-Autostart-enabled from the [Desktop Entry] group. It then reverses both encodings with
 * parse_exec and compares the result with the same argv. disable unlinks the file. All three find
 * the file through entry_path.
 */
#include "platform/posix/autostart_xdg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/files.h"
#include "platform/paths.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

// A desktop entry is a few short lines; anything this large is not ours.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// Any one of these characters forces an Exec argument into double quotes. '%' is not among them
// because quote_arg doubles it instead.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string errno_text(int err) {
  return std::strerror(err);
}

// Values of type string escape these characters; this runs after the Exec quoting.
std::string escape_string_value(const std::string& s) {
  // Only backslash, newline, tab and carriage return are escaped. The Exec quoting has already
  // run, so its backslashes are doubled here: `a"b` is first quoted to `"a\"b"` and then becomes
  // `"a\\"b"`.
  std::string out;
  for (char c : s) {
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
      default:
        out += c;
    }
  }
  return out;
}

// Reverses escape_string_value and also reads \s as a space. An unknown escape keeps both
// characters, and a backslash in the last position is kept as it is.
std::string unescape_string_value(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    // Advancing i here consumes the escape letter together with its backslash, so the loop's ++i
    // moves past both.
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
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

// Doubles every '%' so a launcher does not read it as a field code: "50%" becomes "50%%". An empty
// argument still comes out as "" so it keeps its place in the command line.
std::string quote_arg(const std::string& arg) {
  std::string body;
  for (char c : arg) {
    if (c == '%') {
      body += "%%";
    } else {
      body += c;
    }
  }
  // The reserved-character test runs on the original argument while the output is built from body.
  // A non-empty argument with no reserved character is returned bare.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) return body;
  std::string out = "\"";
  for (char c : body) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Holds the three keys that decide is_enabled. exec stays empty when the group has no Exec key.
struct Entry {
  std::optional<std::string> exec;
  bool hidden = false;
  bool switched_off = false;
};

// Reads the entry line by line. When a key repeats, its later value wins.
Entry parse_entry(const std::string& text) {
  Entry e;
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    // Drops a trailing carriage return so files with CRLF line ends parse the same as those with
    // plain LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only keys inside [Desktop Entry] count. Any other group header turns reading off until the
      // next [Desktop Entry] header.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    if (key == "Exec") {
      e.exec = value;
    } else if (key == "Hidden") {
      // The value must be exactly "true". Any other value, including "True", leaves the entry
      // visible.
      e.hidden = value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      // Only the exact value "false" counts as switched off.
      e.switched_off = value == "false";
    }
  }
  return e;
}

}  // namespace

XdgAutostart::XdgAutostart(fs::path exe, std::vector<std::string> launch_args)
    : exe_(std::move(exe)), launch_args_(std::move(launch_args)) {}

// Returns empty when roaming_app_data_dir finds no folder, which makes every public method fail
// with the same message.
std::optional<fs::path> XdgAutostart::entry_path() {
  auto config = roaming_app_data_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / "norvu.desktop";
}

std::string XdgAutostart::exec_value(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out += ' ';
    out += quote_arg(arg);
  }
  // Escaping runs after the join, so the separating spaces stay literal and are not written as \s.
  return escape_string_value(out);
}

// First undoes the string escaping, then splits on spaces outside double quotes. A quote may open
// in the middle of an argument, and `""` yields an empty argument because it sets in_arg. An
// unterminated quote makes the whole value malformed.
std::optional<std::vector<std::string>> XdgAutostart::parse_exec(const std::string& value) {
  const std::string s = unescape_string_value(value);
  std::vector<std::string> argv;
  std::string cur;
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      // Inside quotes, a backslash drops out only before one of the four characters quote_arg
      // escapes. Before any other character it is kept literally.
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
    // A run of spaces yields no empty arguments, because in_arg is false after the first space.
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
  if (quoted) return std::nullopt;
  if (in_arg) argv.push_back(cur);
  // "%%" stands for one '%'.
  for (auto& arg : argv) {
    std::string out;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      out += arg[i];
      // Skipping the second '%' turns "50%%" back into "50%". A lone '%' is kept as it is.
      if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
    }
    arg = std::move(out);
  }
  return argv;
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return make_error("Cannot find config directory");
  auto text = read_file(*path, kMaxEntryBytes);
  if (!text) {
    std::error_code ec;
    // A missing file means "not enabled" rather than an error. If the existence check itself
    // fails, the read error is reported instead.
    if (!fs::exists(*path, ec) && !ec) return false;
    return make_error(text.error());
  }
  const Entry e = parse_entry(*text);
  // A malformed Exec counts as not enabled too, rather than as an error.
  if (e.hidden || e.switched_off || !e.exec) return false;
  auto argv = parse_exec(*e.exec);
  if (!argv) return false;
  // The comparison is element by element and exact, so even different launch arguments make the
  // entry count as not ours.
  std::vector<std::string> ours{exe_.string()};
  ours.insert(ours.end(), launch_args_.begin(), launch_args_.end());
  // An entry left by a copy of the program at another path does not start this one.
  return *argv == ours;
}

Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return make_error("Cannot find config directory");
  std::error_code ec;
  // The autostart folder may not exist yet on a fresh account.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_error(ec.message());

  std::vector<std::string> argv{exe_.string()};
  argv.insert(argv.end(), launch_args_.begin(), launch_args_.end());
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=norvu\n"
      "Exec=" +
      exec_value(argv) +
      "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";

  // A session that logs in while we write must see the old entry or the new one, never half.
  return write_replacing(*path, text, 0644);
}

Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return make_error("Cannot find config directory");
  // ENOENT is accepted, so calling disable twice or on a missing entry succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return make_error(errno_text(errno));
  return {};
}

}  // namespace norvu_lib::platform::posix
