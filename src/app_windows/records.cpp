// App records and launchers. The page's commands (main thread) and the app windows' title updates
// (their own threads) change the same files, so every change runs under one lock, and every file
// is replaced whole, never rewritten in place.
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>

#include "app/app_links.h"
#include "app_windows/nrvapp.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/os.h"

namespace norvu_lib::nrvapp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordCap = 1 << 20;
constexpr std::string_view kAppIdPrefix = "com.norvu.app.";

// Guards the record files, the launcher files and `removed`.
std::mutex apps_mu;
// Apps removed in this run and not made again since: a title that arrives for one of them late
// must not bring its record back.
std::set<std::string> removed;

std::string path_text(const fs::path& p) {
  return lossy_utf8(p.native());
}

void write_record(platform::Paths& paths, const std::string& id, const Record& record,
                  bool make_folder) {
  auto path = app_record_path(paths, id);
  if (!path) return;
  if (make_folder) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
  }
  // A record that cannot be written as text keeps the file as it was.
  auto text = record_text(record);
  if (!text) return;
  if (auto written = write_replacing(*path, *text, 0644); !written) {
    log::warn(log::kNrvapp, "the app record {} cannot be written: {}", path->string(),
              written.error());
  }
}

std::vector<std::string> listed_shortcuts(const Record& record) {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  auto it = record.find("shortcuts");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<fs::path> app_record_path(platform::Paths& paths, const std::string& id) {
  auto home = paths.profile_dir();
  if (!home) return std::nullopt;
  return *home / ".norvu" / "data" / "apps" / (id + ".json");
}

Record load_app_record(platform::Paths& paths, const std::string& id) {
  auto path = app_record_path(paths, id);
  if (!path) return Record::object();
  auto text = read_file(*path, kRecordCap);
  if (!text || !valid_utf8(*text)) return Record::object();
  auto parsed = parse_json(*text);
  if (!parsed) return Record::object();
  return std::move(*parsed);
}

std::optional<std::string> record_text(const Record& record) {
  try {
    return record.dump(2);
  } catch (const Record::exception&) {
    return std::nullopt;
  }
}

std::string sanitize_file_name(std::string_view name, const std::string& fallback) {
  std::string kept;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F ||
        std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      ++i;
      continue;
    }
    // U+0080 to U+009F are C1 controls: C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      i += 2;
      continue;
    }
    kept += static_cast<char>(c);
    ++i;
  }
  std::string_view out = trim_white_space(kept);
  while (!out.empty() && out.back() == '.') out.remove_suffix(1);
  // A name that starts with a dot is a hidden file: a launcher nobody sees ("../.profile").
  while (!out.empty() && out.front() == '.') {
    out.remove_prefix(1);
    out = trim_white_space(out);
  }
  if (out.empty()) return fallback;
  return std::string(out);
}

Result<Json> create_app_shortcut(App& app, const std::string& raw_id, const std::string& title,
                                 const std::string& icon_path) {
  auto id_checked = checked_app_id(raw_id);
  if (!id_checked) return make_error("bad app id");
  const std::string id = *id_checked;

  std::string icon = icon_path;
  if (icon.empty()) {
    if (auto ico = app_asset_path(app, id, "ico")) icon = ico->string();
  }
  auto exe = app.os().paths->own_executable();
  if (!exe) return make_error(exe.error());

  auto& shortcuts = app.shortcuts();
  const std::string file_name = sanitize_file_name(title, id) + std::string(shortcuts.extension());
  platform::ShortcutSpec spec;
  spec.target = *exe;
  spec.args = {"norvu://app/" + id};
  spec.working_dir = exe->parent_path();
  spec.title = title;
  spec.icon = icon;
  spec.app_id = std::string(kAppIdPrefix) + id;

  std::lock_guard lock(apps_mu);
  std::vector<fs::path> made;
  for (const auto& folder : shortcuts.folders()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / file_name;
    if (auto written = shortcuts.write(file, spec); !written) {
      // A launcher without a record could never be removed again.
      for (const auto& m : made) fs::remove(m, ec);
      return make_error(fmt::format("{}: {}", path_text(file), written.error()));
    }
    made.push_back(file);
  }

  Json list = Json::array();
  Record paths = Record::array();
  for (const auto& m : made) {
    list.push_back(path_text(m));
    paths.push_back(path_text(m));
  }
  Record record = Record::object();
  auto png = app_asset_path(app, id, "png");
  record["icon"] = png ? path_text(*png) : std::string();
  record["id"] = id;
  record["shortcuts"] = paths;
  record["title"] = title;
  write_record(*app.os().paths, id, record, true);
  removed.erase(id);
  log::info(log::kNrvapp, "app shortcut created: {} ({} files)", id, made.size());
  return list;
}

Result<Json> remove_app_shortcut(App& app, const std::string& raw_id) {
  auto id_checked = checked_app_id(raw_id);
  if (!id_checked) return make_error("bad app id");
  const std::string id = *id_checked;
  {
    std::lock_guard lock(apps_mu);
    const Record record = load_app_record(*app.os().paths, id);
    for (const auto& text : listed_shortcuts(record)) {
      const fs::path path(text);
      std::error_code ec;
      const auto st = fs::status(path, ec);
      if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
      if (!fs::remove(path, ec) && ec) {
        return make_error(fmt::format("{}: {}", text, ec.message()));
      }
    }
    if (auto path = app_record_path(*app.os().paths, id)) {
      std::error_code ec;
      fs::remove(*path, ec);
    }
    app.shortcuts().forget(std::string(kAppIdPrefix) + id);
    removed.insert(id);
  }
  const std::string label = "app-" + id;
  if (app.shell().window_exists(label)) (void)app.shell().close(label);
  log::info(log::kNrvapp, "app shortcut removed: {}", id);
  return Json(nullptr);
}

void rename_app(App& app, const std::string& id, const std::string& title) {
  auto& shortcuts = app.shortcuts();
  std::lock_guard lock(apps_mu);
  if (removed.count(id) > 0) return;
  Record record = load_app_record(*app.os().paths, id);
  if (record.is_null()) record = Record::object();
  const std::string extension(shortcuts.extension());

  Record kept = Record::array();
  if (record.is_object()) {
    if (auto it = record.find("shortcuts"); it != record.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_string()) continue;
        const fs::path path(e.get<std::string>());
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        const std::string ext = path.extension().string();
        if (ext == extension) {
          // The launcher's shown name follows the title; its file keeps its name.
          (void)shortcuts.retitle(path, title);
        }
        kept.push_back(e);
      }
    }
  }
  if (!record.is_object()) {
    // Valid JSON that is no object: a record of the two keys takes its place.
    record = Record::object();
  }
  record["title"] = title;
  record["shortcuts"] = kept;
  // The apps folder is not made here: a record only follows an app the user pinned once.
  write_record(*app.os().paths, id, record, false);
  log::info(log::kNrvapp, "app renamed: {} -> {}", id, title);
}

}  // namespace norvu_lib::nrvapp
