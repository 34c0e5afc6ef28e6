#include "tool_packages/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/file_handle.h"
#include "common/shared_library.h"
#include "common/text.h"

namespace norvu_lib::resources {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlock = 1 << 20;
// Path resolution gives up after this many links, as the kernel does.
constexpr int kMaxLinkHops = 40;

void tell(const UnpackObserver& observer, std::string_view step) {
  if (observer) observer(step);
}

// Splits on '/' and '\' alike: archives made on Windows use '\' as the separator, and a name that
// means "..\..\x" there must be refused here too.
std::deque<std::string> split_components(std::string_view text) {
  std::deque<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(std::move(part));
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

bool is_absolute_name(std::string_view text) {
  return !text.empty() && (text.front() == '/' || text.front() == '\\');
}

// Walks `parts` from the root the way path resolution does. `follow` gives the target of a
// component that is a link (nullopt for anything else); a component that does not exist is taken
// as it stands, so ".." after it steps back lexically. False as soon as a step leaves the root or
// meets an absolute target.
bool stays_inside(std::deque<std::string> parts,
                  const std::function<std::optional<std::string>(const std::string&)>& follow) {
  std::vector<std::string> at;
  int hops = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto target = follow(join(at));
    if (!target) continue;
    if (++hops > kMaxLinkHops || target->empty() || is_absolute_name(*target)) return false;
    at.pop_back();
    auto more = split_components(*target);
    parts.insert(parts.begin(), more.begin(), more.end());
  }
  return true;
}

std::optional<std::string> no_links(const std::string&) {
  return std::nullopt;
}

// The link at `rel` under the root whose descriptor is `root_fd`, if that is a symlink.
std::optional<std::string> link_on_disk(int root_fd, const std::string& rel) {
  struct stat st {};
  if (::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(root_fd, rel.c_str(), target.data(), target.size());
    // A link that cannot be read is treated as leading nowhere safe.
    if (n < 0) return std::string("/");
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// libarchive is opened when the first package is unpacked, not linked: with its compression and
// ACL libraries it would be mapped at every start, and most runs unpack nothing.
struct ArchiveLibrary {
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_set_hardlink) entry_set_hardlink = nullptr;
  decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&::archive_entry_set_symlink) entry_set_symlink = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_free) free = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_fd) read_open_fd = nullptr;
  decltype(&::archive_read_support_format_zip) read_support_format_zip = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_write_data_block) write_data_block = nullptr;
  decltype(&::archive_write_disk_new) write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
};

Result<ArchiveLibrary> open_archive_library() {
  auto so = SharedLibrary::open("libarchive.so.13");
  if (!so) return make_error(so.error());
  ArchiveLibrary l;
  for (const Status& found :
       {so->find("archive_entry_filetype", l.entry_filetype),
        so->find("archive_entry_hardlink", l.entry_hardlink),
        so->find("archive_entry_pathname", l.entry_pathname),
        so->find("archive_entry_pathname_utf8", l.entry_pathname_utf8),
        so->find("archive_entry_perm", l.entry_perm),
        so->find("archive_entry_set_hardlink", l.entry_set_hardlink),
        so->find("archive_entry_set_pathname", l.entry_set_pathname),
        so->find("archive_entry_set_perm", l.entry_set_perm),
        so->find("archive_entry_set_symlink", l.entry_set_symlink),
        so->find("archive_entry_size", l.entry_size),
        so->find("archive_entry_size_is_set", l.entry_size_is_set),
        so->find("archive_entry_symlink", l.entry_symlink),
        so->find("archive_error_string", l.error_string),
        so->find("archive_free", l.free),
        so->find("archive_read_data_block", l.read_data_block),
        so->find("archive_read_new", l.read_new),
        so->find("archive_read_next_header", l.read_next_header),
        so->find("archive_read_open_fd", l.read_open_fd),
        so->find("archive_read_support_format_zip", l.read_support_format_zip),
        so->find("archive_write_close", l.write_close),
        so->find("archive_write_data_block", l.write_data_block),
        so->find("archive_write_disk_new", l.write_disk_new),
        so->find("archive_write_disk_set_options", l.write_disk_set_options),
        so->find("archive_write_finish_entry", l.write_finish_entry),
        so->find("archive_write_header", l.write_header)}) {
    if (!found) return make_error(found.error());
  }
  return l;
}

const Result<ArchiveLibrary>& archive_library() {
  static const Result<ArchiveLibrary> library = open_archive_library();
  return library;
}

// Only once archive_library() has opened it.
const ArchiveLibrary& lib() {
  return *archive_library();
}

struct ArchiveDeleter {
  void operator()(archive* a) const { lib().free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archive_text(archive* a) {
  const char* text = lib().error_string(a);
  return text != nullptr ? text : "unknown error";
}

EntryType entry_type(archive_entry* e) {
  if (lib().entry_hardlink(e) != nullptr) return EntryType::hardlink;
  switch (lib().entry_filetype(e)) {
    case AE_IFREG:
      return EntryType::file;
    case AE_IFDIR:
      return EntryType::directory;
    case AE_IFLNK:
      return EntryType::symlink;
    default:
      return EntryType::other;
  }
}

const char* entry_name(archive_entry* e) {
  const char* name = lib().entry_pathname(e);
  return name != nullptr ? name : lib().entry_pathname_utf8(e);
}

// A reader of the zip from its first byte: the file is read twice, once for the sizes its files
// declare and once to unpack them.
Result<ArchivePtr> open_zip(int zip_fd, const std::string& zip_label) {
  if (::lseek(zip_fd, 0, SEEK_SET) != 0) {
    return make_error(fmt::format("cannot read {}: {}", zip_label, errno_text(errno)));
  }
  ArchivePtr in(lib().read_new());
  if (!in) return make_error("out of memory");
  lib().read_support_format_zip(in.get());
  if (lib().read_open_fd(in.get(), zip_fd, kReadBlock) != ARCHIVE_OK) {
    return make_error(fmt::format("cannot read {}: {}", zip_label, archive_text(in.get())));
  }
  return in;
}

Error without_size(std::string_view name) {
  return make_error(fmt::format("archive entry \"{}\" declares no size", name));
}

// The size a file entry declares (the zip's central directory gives every one).
std::optional<std::uint64_t> declared_size(archive_entry* e) {
  if (!lib().entry_size_is_set(e) || lib().entry_size(e) < 0) return std::nullopt;
  return static_cast<std::uint64_t>(lib().entry_size(e));
}

Error too_large(const std::string& zip_label, std::uint64_t max_total) {
  return make_error(fmt::format("{} unpacks to more than {} bytes, the most a package may hold",
                                zip_label, max_total));
}

// The sizes of the archive's files added up, read from the headers alone; refused as soon as the
// sum passes `max_total`.
Result<std::uint64_t> declared_total(int zip_fd, const std::string& zip_label,
                                     std::uint64_t max_total) {
  auto in = open_zip(zip_fd, zip_label);
  if (!in) return make_error(in.error());
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = lib().read_next_header(in->get(), &entry);
    if (r == ARCHIVE_EOF) return total;
    if (r < ARCHIVE_WARN) {
      return make_error(fmt::format("cannot read {}: {}", zip_label, archive_text(in->get())));
    }
    if (entry_type(entry) != EntryType::file) continue;
    const auto size = declared_size(entry);
    if (!size) return without_size(entry_name(entry) != nullptr ? entry_name(entry) : "");
    if (*size > max_total - total) return too_large(zip_label, max_total);
    total += *size;
  }
}

// Unpacks the open archive into the folder `root` (absolute, free of links, open as `root_fd`).
// Each entry reaches the disk writer as `root` joined with the name that check_entry gave, so
// nothing depends on the process's working folder and several packages unpack at the same time.
// The writer's own refusal of ".." and of paths through a link stays in force behind check_entry.
// No file may hold more or fewer bytes than it declares, and all of them together no more than
// `budget`, the total the sizes were checked at.
Result<void> extract_here(int zip_fd, int root_fd, const std::string& root,
                          const std::string& zip_label, std::uint64_t budget,
                          const UnpackObserver& observer) {
  // Longer names would make the disk writer walk there with chdir, which belongs to the process.
  auto under_root = [&](const std::string& rel) -> Result<std::string> {
    std::string full = root + "/" + rel;
    if (full.size() >= PATH_MAX) {
      return make_error(fmt::format("archive entry \"{}\" gives too long a path", rel));
    }
    return full;
  };
  auto opened = open_zip(zip_fd, zip_label);
  if (!opened) return make_error(opened.error());
  ArchivePtr in = std::move(*opened);
  ArchivePtr out(lib().write_disk_new());
  if (!out) return make_error("out of memory");
  // No ARCHIVE_EXTRACT_PERM and no ARCHIVE_EXTRACT_OWNER: the umask applies, and set-id and
  // sticky bits and the archive's owners are never restored.
  lib().write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // The disk writer reports a failed write (a full disk), a file cut to its declared size or one
  // padded out to it only as a warning, and goes on: anything but a clean result is a failure
  // here, or a package that lacks its signed bytes would pass for installed.
  auto write_failed = [&](std::string_view name) {
    return make_error(fmt::format("cannot write \"{}\": {}", name, archive_text(out.get())));
  };

  std::uint64_t unpacked = 0;
  std::vector<std::string> links;  // entries that may have left a symlink on disk
  for (;;) {
    archive_entry* entry = nullptr;
    int r = lib().read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return make_error(fmt::format("cannot read {}: {}", zip_label, archive_text(in.get())));
    }
    const char* raw = entry_name(entry);
    if (raw == nullptr) {
      return make_error(fmt::format("{} holds an entry without a name", zip_label));
    }
    ArchiveEntry view{raw, entry_type(entry), ""};
    if (view.type == EntryType::symlink) {
      const char* t = lib().entry_symlink(entry);
      view.link = t != nullptr ? t : "";
    } else if (view.type == EntryType::hardlink) {
      view.link = lib().entry_hardlink(entry);
    }
    auto checked = check_entry(view);
    if (!checked) return make_error(checked.error());
    if (checked->path.empty()) continue;  // the root folder itself

    auto target_path = under_root(checked->path);
    if (!target_path) return make_error(target_path.error());
    lib().entry_set_pathname(entry, target_path->c_str());
    if (view.type == EntryType::symlink) {
      lib().entry_set_symlink(entry, checked->link.c_str());
      links.push_back(checked->path);
    } else if (view.type == EntryType::hardlink) {
      // A hard link made through a link already on disk would reach the file it leads to.
      if (!stays_inside(split_components(checked->link),
                        [&](const std::string& rel) { return link_on_disk(root_fd, rel); })) {
        return make_error(
            fmt::format("unsafe archive entry \"{}\": it links out of the folder", view.name));
      }
      auto link_path = under_root(checked->link);
      if (!link_path) return make_error(link_path.error());
      lib().entry_set_hardlink(entry, link_path->c_str());
      links.push_back(checked->path);
    }
    mode_t perm = lib().entry_perm(entry) & 0777;
    if (view.type == EntryType::directory) perm |= 0700;
    lib().entry_set_perm(entry, perm);

    r = lib().write_header(out.get(), entry);
    if (r != ARCHIVE_OK) {
      return make_error(
          fmt::format("cannot unpack \"{}\": {}", view.name, archive_text(out.get())));
    }
    if (view.type == EntryType::file) {
      const auto declared = declared_size(entry);
      if (!declared) return without_size(view.name);
      std::uint64_t written = 0;
      for (;;) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        r = lib().read_data_block(in.get(), &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // A bad checksum is only a warning to the reader; here it makes the package unusable.
        if (r != ARCHIVE_OK) {
          return make_error(fmt::format("cannot read \"{}\" from {}: {}", view.name, zip_label,
                                        archive_text(in.get())));
        }
        // A block past the end of what was written would leave a hole of zeros in the file.
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
          return make_error(fmt::format("archive entry \"{}\" has a gap in its data", view.name));
        }
        if (size > *declared - written) {
          return make_error(
              fmt::format("archive entry \"{}\" holds more than the {} bytes it declares",
                          view.name, *declared));
        }
        if (size > budget - unpacked) {
          return make_error(
              fmt::format("{} holds more than the {} bytes its files declared", zip_label, budget));
        }
        if (lib().write_data_block(out.get(), buf, size, offset) < ARCHIVE_OK) {
          return write_failed(view.name);
        }
        written += size;
        unpacked += size;
      }
      if (written != *declared) {
        return make_error(fmt::format("archive entry \"{}\" holds {} bytes, not the {} it declares",
                                      view.name, written, *declared));
      }
    }
    if (lib().write_finish_entry(out.get()) != ARCHIVE_OK) return write_failed(view.name);
    tell(observer, "unpacked");
  }
  if (lib().write_close(out.get()) != ARCHIVE_OK) {
    return make_error(
        fmt::format("cannot finish unpacking {}: {}", zip_label, archive_text(out.get())));
  }

  // Each link was checked on its own; a chain of links ("a" -> ".", "b" -> "a/..") can still lead
  // out once all of them exist.
  for (const auto& rel : links) {
    if (!stays_inside(split_components(rel),
                      [&](const std::string& p) { return link_on_disk(root_fd, p); })) {
      return make_error(
          fmt::format("unsafe archive entry \"{}\": it links out of the folder", rel));
    }
  }
  return {};
}

// The declared sizes against the limits and the free space where they would be written.
Result<std::uint64_t> check_sizes(int zip_fd, const std::string& zip_label, const fs::path& staging,
                                  const UnpackLimits& limits) {
  struct stat st {};
  if (::fstat(zip_fd, &st) != 0) {
    return make_error(fmt::format("cannot read {}: {}", zip_label, errno_text(errno)));
  }
  const auto packed = static_cast<std::uint64_t>(st.st_size);
  auto total = declared_total(zip_fd, zip_label, limits.max_total);
  if (!total) return total;
  using Wide = unsigned __int128;
  if (Wide{packed} * limits.max_ratio < *total) {
    return make_error(fmt::format("{} unpacks to {} bytes from {}: more than {} times its size",
                                  zip_label, *total, packed, limits.max_ratio));
  }
  struct statvfs fsinfo {};
  if (::statvfs(staging.c_str(), &fsinfo) != 0) {
    return make_error(
        fmt::format("cannot tell the free space of {}: {}", staging.string(), errno_text(errno)));
  }
  const Wide free_bytes = Wide{fsinfo.f_bavail} * fsinfo.f_frsize;
  if (free_bytes < Wide{*total} + limits.free_margin) {
    return make_error(
        fmt::format("{} needs {} bytes and {} more to spare, but {} has {} bytes free", zip_label,
                    *total, limits.free_margin, staging.parent_path().string(),
                    static_cast<std::uint64_t>(std::min<Wide>(free_bytes, UINT64_MAX))));
  }
  return total;
}

Result<void> extract_into(const fs::path& zip, const fs::path& staging, const UnpackLimits& limits,
                          const UnpackObserver& observer) {
  if (!archive_library()) {
    return make_error(
        fmt::format("cannot unpack {}: {}", zip.filename().string(), archive_library().error()));
  }
  FileHandle zip_fd(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
  if (zip_fd.fd() < 0) {
    return make_error(fmt::format("cannot open {}: {}", zip.string(), errno_text(errno)));
  }
  FileHandle root_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd() < 0) {
    return make_error(fmt::format("cannot open {}: {}", staging.string(), errno_text(errno)));
  }
  // The disk writer refuses to write through any link on an entry's path, the folders above the
  // staging folder included: a resources folder reached through a link must still unpack.
  std::error_code ec;
  const fs::path root = fs::canonical(staging, ec);
  if (ec) return make_error(fmt::format("cannot resolve {}: {}", staging.string(), ec.message()));
  // Names in the archive are UTF-8 (or bytes taken as they are); converting them to the
  // process's locale would fail for every non-ASCII name under the "C" locale.
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  locale_t previous = utf8 != locale_t{} ? ::uselocale(utf8) : locale_t{};
  const std::string label = zip.filename().string();
  Result<void> result;
  if (auto total = check_sizes(zip_fd.fd(), label, staging, limits); !total) {
    result = make_error(total.error());
  } else {
    result = extract_here(zip_fd.fd(), root_fd.fd(), root.string(), label, *total, observer);
  }
  if (utf8 != locale_t{}) {
    ::uselocale(previous);
    ::freelocale(utf8);
  }
  return result;
}

bool lstat_ok(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0;
}

// Moves everything in `from` into the existing folder `to`; a folder meets its counterpart and is
// merged, anything else replaces what has its name.
Result<void> merge_into(const fs::path& from, const fs::path& to, const UnpackObserver& observer) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return make_error(fmt::format("cannot list {}: {}", from.string(), ec.message()));
  for (const auto& name : names) {
    fs::path src = from / name;
    fs::path dst = to / name;
    struct stat s {};
    struct stat d {};
    if (!lstat_ok(src, s)) {
      return make_error(fmt::format("cannot read {}: {}", src.string(), errno_text(errno)));
    }
    bool dst_exists = lstat_ok(dst, d);
    if (S_ISDIR(s.st_mode) && dst_exists && S_ISDIR(d.st_mode)) {
      auto merged = merge_into(src, dst, observer);
      if (!merged) return merged;
      continue;
    }
    if (dst_exists && (S_ISDIR(d.st_mode) || S_ISDIR(s.st_mode))) {
      fs::remove_all(dst, ec);
      if (ec) return make_error(fmt::format("cannot replace {}: {}", dst.string(), ec.message()));
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      return make_error(
          fmt::format("cannot move {} into place: {}", dst.string(), errno_text(errno)));
    }
    tell(observer, "moved");
  }
  return {};
}

struct Places {
  fs::path dest;
  fs::path staging;
  fs::path stamp;
};

Places places_for(const fs::path& dest_in) {
  fs::path dest = fs::absolute(dest_in).lexically_normal();
  if (dest.filename().empty()) dest = dest.parent_path();
  const std::string leaf = dest.filename().string();
  return {dest, dest.parent_path() / ("." + leaf + ".unpacking"),
          dest.parent_path() / ("." + leaf + ".incomplete")};
}

}  // namespace

Result<CheckedEntry> check_entry(const ArchiveEntry& entry) {
  auto refuse = [&](std::string_view why) {
    return make_error(fmt::format("unsafe archive entry \"{}\": {}", entry.name, why));
  };
  if (entry.type == EntryType::other) return refuse("devices, fifos and sockets are not unpacked");
  if (is_absolute_name(entry.name)) return refuse("it has an absolute path");

  std::vector<std::string> parts;
  for (auto& part : split_components(entry.name)) {
    if (part == "..") return refuse("it climbs out of the folder");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  CheckedEntry checked{join(parts), ""};
  if (parts.empty() && entry.type != EntryType::directory) return refuse("it names no file");

  if (entry.type == EntryType::symlink || entry.type == EntryType::hardlink) {
    if (entry.link.empty()) return refuse("its link is empty");
    if (is_absolute_name(entry.link)) return refuse("it links out of the folder");
    auto target = split_components(entry.link);
    std::deque<std::string> walk;
    if (entry.type == EntryType::symlink) walk.assign(parts.begin(), parts.end() - 1);
    walk.insert(walk.end(), target.begin(), target.end());
    if (!stays_inside(walk, no_links)) return refuse("it links out of the folder");
    std::vector<std::string> link_parts;
    for (auto& part : target) {
      if (!part.empty() && part != ".") link_parts.push_back(std::move(part));
    }
    if (link_parts.empty() && entry.type == EntryType::hardlink) {
      return refuse("it links to no file");
    }
    checked.link = link_parts.empty() ? "." : join(link_parts);
  }
  return checked;
}

bool unpack_incomplete(const fs::path& dest) {
  struct stat st {};
  return lstat_ok(places_for(dest).stamp, st);
}

Result<void> unpack_package(const fs::path& zip, const fs::path& dest_in,
                            const UnpackLimits& limits, const UnpackObserver& observer) {
  const Places at = places_for(dest_in);
  std::error_code ec;
  fs::create_directories(at.dest.parent_path(), ec);
  if (ec) {
    return make_error(
        fmt::format("cannot create {}: {}", at.dest.parent_path().string(), ec.message()));
  }
  // A staging folder left by a killed run holds an unknown part of the archive.
  fs::remove_all(at.staging, ec);
  if (ec) return make_error(fmt::format("cannot clear {}: {}", at.staging.string(), ec.message()));
  if (::mkdir(at.staging.c_str(), 0777) != 0) {
    return make_error(fmt::format("cannot create {}: {}", at.staging.string(), errno_text(errno)));
  }
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(at.staging, ignored);
  };

  auto extracted = extract_into(zip, at.staging, limits, observer);
  if (!extracted) {
    cleanup();
    return extracted;
  }
  struct stat st {};
  if (!lstat_ok(at.dest, st)) {
    if (::rename(at.staging.c_str(), at.dest.c_str()) != 0) {
      int err = errno;
      cleanup();
      return make_error(
          fmt::format("cannot move {} into place: {}", at.dest.string(), errno_text(err)));
    }
  } else {
    if (!S_ISDIR(st.st_mode)) {
      cleanup();
      return make_error(fmt::format("{} is not a folder", at.dest.string()));
    }
    FileHandle stamp(::open(at.stamp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (stamp.fd() < 0) {
      int err = errno;
      cleanup();
      return make_error(fmt::format("cannot create {}: {}", at.stamp.string(), errno_text(err)));
    }
    auto merged = merge_into(at.staging, at.dest, observer);
    cleanup();
    // On a failed merge the stamp stays: `dest` now holds part of the archive.
    if (!merged) return merged;
  }
  fs::remove(at.stamp, ec);
  if (ec) return make_error(fmt::format("cannot remove {}: {}", at.stamp.string(), ec.message()));
  return {};
}

}  // namespace norvu_lib::resources
