// Small desktop commands for the engine's pages: open a folder, open an HTML text in the browser,
// tool-package presence, path types and the device id.
#include "commands/utility_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/sidecar.h"
#include "platform/os.h"
#include "platform/resources_layout.h"

namespace norvu_lib {

namespace fs = std::filesystem;

namespace {

// Tool packages as the Linux build lays them out below the resources folder.
struct ResourceProbe {
  std::string_view key;
  std::string_view path;
};
constexpr ResourceProbe kResourceProbes[] = {
    {"ffmpeg", layout::kFfmpegMarker},
    {"git", layout::kGitRoot},
    {"imagemagick", layout::kImageMagickMarker},
    {"packages", layout::kPythonSitePackages},
    {"python", layout::kPython},
};

bool metadata_readable(const fs::path& p, bool* is_dir = nullptr) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  const bool ok = !ec && fs::exists(st);
  if (is_dir) *is_dir = ok && fs::is_directory(st);
  return ok;
}

uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

std::string name_or_unknown(const std::optional<std::string>& name) {
  if (!name || !valid_utf8(*name)) return "unknown";
  return *name;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(data[i + b]);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = full; i < data.size(); ++i) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - full));
  }
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string device_id_for(const std::string& host, const std::string& user) {
  std::string data;
  data.append(host).push_back('\xFF');
  data.append(user).push_back('\xFF');
  data.append("linux").push_back('\xFF');
  return fmt::format("{:016x}", siphash13(0, 0, data));
}

std::string get_device_id(platform::SystemInfo& info) {
  return device_id_for(name_or_unknown(info.host_name()), name_or_unknown(info.user_name()));
}

Status open_folder(App& app, const std::string& path) {
  // The C string the system sees would end at the NUL and name another path.
  if (path.find('\0') != std::string::npos) {
    return make_error("Failed to open folder: the path holds a NUL character");
  }
  if (auto s = app.opener().open_folder(path); !s) {
    return make_error(fmt::format("Failed to open folder: {}", s.error()));
  }
  return {};
}

std::optional<std::string> refuse_html_file_name(const std::string& filename) {
  // The page names the file; it must stay a plain name inside our own folder, and the system's
  // handler must open it as a page in the browser: the handler goes by the name's ending, so any
  // other ending (a script, a desktop entry, an archive) would be run or opened by another program,
  // and an invisible character could make the name show an ending it does not have.
  if (filename.empty()) return "the file name is empty";
  if (filename.size() > 255) return "the file name is too long";
  if (filename.front() == '.') return "the file name must not start with a dot";
  auto chars = decode_utf8(filename);
  if (!chars) return "the file name is not valid UTF-8";
  for (char32_t c : *chars) {
    if (c == U'/' || c == U'\\') return "the file name must not name a folder";
    if (is_control_or_format(c)) return "the file name must not hold control or format characters";
  }
  auto ends_with = [&](std::string_view suffix) {
    if (filename.size() < suffix.size()) return false;
    const std::string_view tail =
        std::string_view(filename).substr(filename.size() - suffix.size());
    return iequals_ascii(tail, suffix);
  };
  if (!ends_with(".html") && !ends_with(".htm")) return "the file name must end in .html or .htm";
  return std::nullopt;
}

Result<std::string> save_and_open_html_in(platform::LinkOpener& opener,
                                          const std::optional<fs::path>& temp_dir,
                                          const std::string& html, const std::string& filename) {
  if (auto why = refuse_html_file_name(filename)) {
    return make_error(fmt::format("Invalid file name: {}", *why));
  }
  if (!temp_dir) {
    return make_error("Failed to create temp dir: no private temporary folder for this user");
  }
  const fs::path dir = *temp_dir / "norvu";
  // The base temporary folder is private to this user already; the sub-folder is kept so as well,
  // so nobody else can plant a link where the page's file goes.
  if (auto s = make_private_dir(dir); !s) {
    return make_error(fmt::format("Failed to create temp dir: {}", s.error()));
  }
  const fs::path file = dir / filename;
  if (auto s = write_replacing(file, html, 0600); !s) {
    return make_error(fmt::format("Failed to write temp file: {}", s.error()));
  }
  if (auto s = opener.open_path(file.string()); !s) {
    return make_error(fmt::format("Failed to open browser: {}", s.error()));
  }
  return lossy_utf8(file.string());
}

Result<std::string> save_and_open_html(App& app, const std::string& html,
                                       const std::string& filename) {
  return save_and_open_html_in(app.opener(), app.os().paths->user_temp_dir(), html, filename);
}

Json check_resources_ready_in(const Result<fs::path>& resources) {
  Json out = Json::object();
  if (!resources.ok()) {
    out["git"] = false;
    out["packages"] = false;
    out["python"] = false;
    return out;
  }
  for (const auto& probe : kResourceProbes) {
    out[std::string(probe.key)] = metadata_readable(*resources / probe.path);
  }
  return out;
}

Json check_resources_ready(platform::Paths& paths) {
  return check_resources_ready_in(platform::resources_dir(paths));
}

Json check_path_types(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    bool is_dir = false;
    // Cut at a NUL the text would name another path; no file's name holds one.
    const bool exists = p.find('\0') == std::string::npos && metadata_readable(p, &is_dir);
    Json entry = Json::object();
    entry["exists"] = exists;
    entry["isDir"] = is_dir;
    entry["path"] = p;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace norvu_lib
