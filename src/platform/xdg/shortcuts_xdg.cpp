#include "platform/xdg/shortcuts_xdg.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <system_error>

#include "common/files.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/pixbuf/icon_loader.h"
#include "platform/xdg/desktop_entry.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

// Launchers are small; anything larger is not one of ours.
constexpr std::size_t kLauncherCap = 1 << 20;
// A launcher's picture is scaled down to this edge.
constexpr int kIconEdge = 256;

// The picture at `path` (any format gdk-pixbuf reads: PNG, ICO ...) as PNG bytes. A launcher's
// Icon key is read by every desktop shell, so it gets a PNG of a bounded size, never the raw
// file a page named. None: no picture there (the launcher has no icon); an error: a picture too
// large to decode.
Result<std::optional<std::string>> png_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<std::string>();
  LoadedIcon icon = load_icon_file(path, kIconEdge);
  if (!icon.refused.empty()) return make_error(path.string() + ": " + icon.refused);
  if (!icon.pixbuf) return std::optional<std::string>();
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(icon.pixbuf.get(), &buffer, &size, "png", &error,
                                                   static_cast<char*>(nullptr));
  if (!saved) {
    if (error) g_error_free(error);
    return std::optional<std::string>();
  }
  std::string out(buffer, size);
  g_free(buffer);
  return std::optional<std::string>(std::move(out));
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<fs::path> XdgShortcuts::menu_folder() {
  auto data = paths_.local_app_data_dir();
  if (!data) return std::nullopt;
  return *data / "applications" / std::string(kMenuFolderName);
}

std::optional<fs::path> XdgShortcuts::icon_file(const std::string& app_id) {
  auto data = paths_.local_app_data_dir();
  if (!data || !plain_name(app_id)) return std::nullopt;
  return *data / "norvu" / "app-icons" / (app_id + ".png");
}

std::vector<fs::path> XdgShortcuts::folders() {
  std::vector<fs::path> out;
  if (auto desktop = paths_.desktop_dir()) out.push_back(*desktop);
  if (auto menu = menu_folder()) out.push_back(*menu);
  return out;
}

Status XdgShortcuts::write(const fs::path& file, const ShortcutSpec& spec) {
  std::vector<std::string> argv{spec.target.string()};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  // The record keeps the title as given; a launcher cannot carry control characters.
  const std::string title = desktop_entry::plain_text(spec.title);
  desktop_entry::Keys keys{{"Type", "Application"},
                           {"Name", title},
                           {"Comment", title},
                           {"Exec", desktop_entry::exec_value(argv)}};
  if (!spec.working_dir.empty()) keys.emplace_back("Path", spec.working_dir.string());
  if (!spec.icon.empty()) {
    auto png = png_of(spec.icon);
    if (!png) return make_error(png.error());
    auto copy = icon_file(spec.app_id);
    std::error_code ec;
    if (*png && copy && (fs::create_directories(copy->parent_path(), ec), !ec)) {
      // A launcher without its icon still starts the app; the entry then names no icon.
      if (auto written = write_replacing(*copy, **png, 0644); written) {
        keys.emplace_back("Icon", copy->string());
      } else {
        log::warn(log::kNrvapp, "the launcher icon {} cannot be written: {}", copy->string(),
                  written.error());
      }
    }
  }
  keys.emplace_back("StartupWMClass", spec.app_id);
  keys.emplace_back("Terminal", "false");
  // File managers start a launcher on the Desktop only when it is executable.
  return desktop_entry::write(file, keys, 0755);
}

Status XdgShortcuts::retitle(const fs::path& file, const std::string& title) {
  auto text = read_file(file, kLauncherCap);
  if (!text) return make_error(text.error());
  if (!valid_utf8(*text)) return make_error(file.string() + " is not UTF-8 text");
  std::string name = desktop_entry::plain_text(title);
  for (char& c : name) {
    if (c == '\n') c = ' ';
  }
  // The one writer's escaping: a title can never end the line and start a key of its own.
  auto name_line = desktop_entry::key_line("Name", name);
  if (!name_line) return make_error(name_line.error());

  std::string out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text->size();
    std::string_view line(text->data() + start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) == "Name=") {
      out += *name_line;
    } else {
      out += line;
    }
    out += '\n';
    start = end + 1;
  }
  if (text->empty()) out.assign(1, '\n');
  struct stat st {};
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return write_replacing(file, out, mode);
}

void XdgShortcuts::forget(const std::string& app_id) {
  if (auto copy = icon_file(app_id)) {
    std::error_code ec;
    fs::remove(*copy, ec);
  }
}

}  // namespace norvu_lib::platform::posix
