/*
 * Turns autostart on and off by writing or removing a desktop entry in the autostart folder under
 * the roaming configuration folder, and reads that entry back to judge whether autostart is on.
 * enable and is_enabled build the same argument vector, the executable and then the launch
 * arguments, so an entry that enable wrote reads back as enabled.
 */
#include "platform/xdg/autostart_xdg.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "platform/xdg/desktop_entry.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

// A desktop entry is a few short lines; anything this large is not ours.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

}  // namespace

XdgAutostart::XdgAutostart(Paths& paths, fs::path exe, std::vector<std::string> launch_args,
                           std::string name)
    : paths_(paths),
      exe_(std::move(exe)),
      launch_args_(std::move(launch_args)),
      name_(std::move(name)) {}

std::optional<fs::path> XdgAutostart::entry_path() {
  auto config = paths_.roaming_app_data_dir();
  if (!config) return std::nullopt;
  return *config / "autostart" / "norvu.desktop";
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return make_error("Cannot find config directory");
  // A failed read counts as disabled only when the file is surely absent; if the exists check
  // itself fails, the read error is kept.
  auto text = read_file(*path, kMaxEntryBytes);
  if (!text) {
    std::error_code ec;
    if (!fs::exists(*path, ec) && !ec) return false;
    return make_error(text.error());
  }
  std::optional<std::string> exec;
  bool hidden = false, switched_off = false;
  // When read_group yields a key twice, the last value wins.
  for (const auto& [key, value] : desktop_entry::read_group(*text)) {
    if (key == "Exec") {
      exec = value;
    } else if (key == "Hidden") {
      hidden = value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      switched_off = value == "false";
    }
  }
  if (hidden || switched_off || !exec) return false;
  auto argv = desktop_entry::parse_exec(*exec);
  // An Exec value that does not parse reads as disabled, not as an error.
  if (!argv) return false;
  std::vector<std::string> ours{exe_.string()};
  ours.insert(ours.end(), launch_args_.begin(), launch_args_.end());
  // An entry left by a copy of the program at another path does not start this one.
  return *argv == ours;
}

Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return make_error("Cannot find config directory");
  std::vector<std::string> argv{exe_.string()};
  argv.insert(argv.end(), launch_args_.begin(), launch_args_.end());
  // X-GNOME-Autostart-enabled is written as true, so the key that is_enabled checks does not
  // switch the entry off.
  return desktop_entry::write(*path, {{"Type", "Application"},
                                      {"Name", name_},
                                      {"Exec", desktop_entry::exec_value(argv)},
                                      {"Terminal", "false"},
                                      {"NoDisplay", "true"},
                                      {"X-GNOME-Autostart-enabled", "true"}});
}

Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return make_error("Cannot find config directory");
  // Only ENOENT is tolerated; any other unlink failure gives the system's error text.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return make_error(errno_text(errno));
  return {};
}

}  // namespace norvu_lib::platform::posix
