// The workspace folder, its layout, and the configuration file that remembers it.
#include "workspace/workspace.h"

#include <fmt/format.h>

#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"
#include "config/context.h"
#include "platform/os.h"
#include "workspace/workspace_detail.h"

namespace norvu_lib::workspace {

namespace fs = std::filesystem;

namespace {

// The file holds three short texts. The cap bounds what a damaged or hostile file can cost every
// start; it is far above anything this program writes, so extra keys a person added still fit.
constexpr std::size_t kMaxConfigBytes = 8 << 20;

// Any failure to query the path (a permission error, for one) comes back as false rather than an
// exception, so callers treat a path they cannot inspect the same as one that does not exist.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Integer division truncates toward zero, so a time before the epoch gives a negative remainder.
  // Borrowing one second keeps ns in [0, 1e9). For example, -1.5 s gives secs -1 and ns
  // -500000000, which becomes secs -2 and ns 500000000, written 1969-12-31T23:59:58.5.
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns_total / 1000000000;
  long long ns = ns_total % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --secs;
  }
  // Flooring to days yields that day's midnight, so the difference on the next lines is always in
  // [0, 86400) seconds, even for negative secs.
  const auto day = sys_days(floor<days>(sys_seconds(seconds(secs))));
  const year_month_day ymd(day);
  const hh_mm_ss hms(seconds(secs) - duration_cast<seconds>(day.time_since_epoch()));
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Picks the fewest of 3, 6 or 9 digits that hold the fraction exactly: 120000000 ns gives
  // ".120", 2000 ns gives ".000002", and 1500 ns gives ".000001500".
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  return out + "+00:00";
}

std::string workspace_config_text(const WorkspaceConfig& config) {
  Json j = Json::object();
  j["workspace_path"] = config.workspace_path;
  j["created_at"] = config.created_at;
  j["version"] = config.version;
  // Indents by two spaces and keeps non-ASCII characters unescaped. The replace handler
  // substitutes bytes that are not valid UTF-8 instead of throwing, so a path with such bytes can
  // still be saved.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<WorkspaceConfig> parse_workspace_config(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return make_error(parsed.error());
  const InputJson& root = *parsed;

  WorkspaceConfig config;
  // The array form maps positions to fields in declared order: index 0 is workspace_path, 1 is
  // created_at and 2 is version.
  if (root.is_array()) {
    if (root.size() != 3) {
      return make_error(
          fmt::format("invalid length {}, expected an array of 3 strings", root.size()));
    }
    std::string* fields[] = {&config.workspace_path, &config.created_at, &config.version};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!root[i].is_string()) {
        return make_error(
            fmt::format("invalid type: {}, expected a string at index {}", root[i].type_name(), i));
      }
      *fields[i] = root[i].get<std::string>();
    }
    return config;
  }
  if (!root.is_object()) {
    return make_error(
        fmt::format("invalid type: {}, expected struct WorkspaceConfig", root.type_name()));
  }
  // Fields are checked in this order, and the first missing or non-string one decides the error.
  // Keys other than these three are never looked at.
  auto path = string_field(root, "workspace_path");
  if (!path) return make_error(path.error());
  auto created = string_field(root, "created_at");
  if (!created) return make_error(created.error());
  auto version = string_field(root, "version");
  if (!version) return make_error(version.error());
  config.workspace_path = std::move(*path);
  config.created_at = std::move(*created);
  config.version = std::move(*version);
  return config;
}

Result<fs::path> workspace_config_path(platform::Paths& paths) {
  auto roaming = paths.roaming_app_data_dir();
  if (!roaming) return make_error("Cannot find config directory");
  // The configuration lives in the roaming data folder rather than in the workspace, so it can be
  // found before the workspace location is known.
  return *roaming / "norvu" / ".norvu-config.json";
}

Status ensure_workspace_layout(const fs::path& path) {
  // create_directories makes any missing parents, so the .norvu entries also create .norvu. A
  // folder that already exists is not an error, so this can run again over an existing workspace.
  // A plain file at one of these paths stops the loop with its error.
  const fs::path folders[] = {path,
                              path / "sessions",
                              path / "works",
                              path / "attachments",
                              path / ".norvu" / "logs",
                              path / ".norvu" / "cache"};
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return make_error(ec.message());
  }
  return {};
}

Status save_workspace_config(platform::Paths& paths, const fs::path& path, platform::Clock& clock) {
  // created_at is always the time of this save, so every later save replaces it.
  WorkspaceConfig config{lossy_utf8(path.string()), rfc3339_utc(clock.system_now()),
                         std::string(config::kVersion)};
  auto file = workspace_config_path(paths);
  if (!file) return make_error(file.error());
  std::error_code ec;
  // The norvu subfolder of the roaming folder may not exist yet on a first run.
  fs::create_directories(file->parent_path(), ec);
  if (ec) return make_error(ec.message());
  // A cut-short write (crash, full disk, the watchdog's exit) must never leave a truncated file
  // that stops every later start.
  return write_replacing(*file, workspace_config_text(config), 0644);
}

namespace {

// get_workspace_path's steps. With `name_it`, an error that concerns a file or a folder names it,
// for the user who has to mend it; without, the error is the system's or the reader's text alone,
// as the pages get it.
Result<std::string> find_workspace_path(platform::Paths& paths, platform::Clock& clock,
                                        bool name_it) {
  auto fail = [name_it](std::string_view subject, const fs::path& which, std::string_view cannot,
                        const std::string& error) {
    if (!name_it) return make_error(error);
    return make_error(fmt::format("The workspace {} {} cannot be {}: {}", subject,
                                  lossy_utf8(which.string()), cannot, error));
  };
  auto file = workspace_config_path(paths);
  if (!file) return make_error(file.error());
  fs::path path;
  // No readable configuration means a first run: the default folder is laid out first and only
  // then recorded, so a folder that cannot be made is never saved.
  if (!metadata_readable(*file)) {
    auto home = paths.profile_dir();
    if (!home) return make_error("Cannot find home directory");
    path = *home / "Documents" / "norvu-workspace";
    if (auto s = ensure_workspace_layout(path); !s) {
      return fail("folder", path, "created", s.error());
    }
    if (auto s = save_workspace_config(paths, path, clock); !s) {
      return fail("configuration", *file, "written", s.error());
    }
  } else {
    // The read is capped at kMaxConfigBytes; a larger file fails here instead of being parsed.
    auto text = read_file(*file, kMaxConfigBytes);
    if (!text) return fail("configuration", *file, "read", text.error());
    auto config = parse_workspace_config(*text);
    if (!config) {
      return fail("configuration", *file, "read", config.error());
    }
    // The recorded path is taken as written and is not checked against the layout here.
    path = fs::path(config->workspace_path);
  }
  // The layout is rebuilt only when the folder itself is gone. An existing folder that lacks its
  // subfolders is returned as it is.
  if (!metadata_readable(path)) {
    if (auto s = ensure_workspace_layout(path); !s) {
      return fail("folder", path, "created", s.error());
    }
  }
  return lossy_utf8(path.string());
}

}  // namespace

Result<std::string> get_workspace_path(platform::Paths& paths, platform::Clock& clock) {
  return find_workspace_path(paths, clock, false);
}

Result<std::string> workspace_path_for_start(platform::Paths& paths, platform::Clock& clock) {
  return find_workspace_path(paths, clock, true);
}

Status set_workspace_path(platform::Paths& paths, const std::string& path, platform::Clock& clock) {
  // Layout first: a folder that can't be made is never recorded.
  if (auto s = ensure_workspace_layout(fs::path(path)); !s) return s;
  return save_workspace_config(paths, fs::path(path), clock);
}

Result<std::string> select_workspace_dialog(App& app) {
  auto picked = app.dialogs().pick_folder();
  // A cancelled picker is reported as an error, not as an empty path.
  if (!picked) return make_error("사용자가 폴더 선택을 취소했습니다");
  // A name that is not UTF-8 can't be recorded as text without turning it into another folder.
  if (!valid_utf8(*picked)) {
    return make_error(
        fmt::format("The chosen folder's name is not valid UTF-8: {}", lossy_utf8(*picked)));
  }
  // The picked text is returned unchanged only after it has been laid out and recorded.
  if (auto s = set_workspace_path(*app.os().paths, *picked, *app.os().clock); !s)
    return make_error(s.error());
  return *picked;
}

}  // namespace norvu_lib::workspace
