/*
 * Works out the user's home, XDG and temporary folders from the captured environment, with the
 * password database as the fallback for the home. profile_dir reads the home once under the mutex
 * and keeps it. xdg and user_dir build on that home. An XDG variable or a user-dirs.dirs entry
 * wins when it names an absolute path; otherwise a fixed folder under the home is used.
 * user_temp_dir prefers a private runtime folder and otherwise makes a per-user folder under
 * TMPDIR or /tmp.
 */
#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include "common/files.h"
#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

// HOME counts only when it is non-empty and absolute; otherwise the password entry of the real uid
// is used, and its pw_dir must begin with '/'. With no such entry the result is nullopt.
std::optional<fs::path> read_home(const Environment& env) {
  if (auto h = env.get("HOME"); h && !h->empty() && fs::path(*h).is_absolute()) {
    return fs::path(*h);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/') {
    return fs::path(res->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> XdgPaths::profile_dir() {
  std::lock_guard lock(mu_);
  // The first call fixes the answer for this object's lifetime, a missing home included, so later
  // changes to HOME are never seen.
  if (!captured_) {
    home_ = read_home(env_);
    captured_ = true;
  }
  return home_;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> XdgPaths::xdg(const char* name, const char* fallback_under_home) {
  if (auto v = env_.get(name); v && !v->empty() && fs::path(*v).is_absolute()) {
    return fs::path(*v);
  }
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / fallback_under_home;
}

std::optional<fs::path> XdgPaths::roaming_app_data_dir() {
  return xdg("XDG_CONFIG_HOME", ".config");
}
std::optional<fs::path> XdgPaths::local_app_data_dir() {
  return xdg("XDG_DATA_HOME", ".local/share");
}
std::optional<fs::path> XdgPaths::state_dir() {
  return xdg("XDG_STATE_HOME", ".local/state");
}

std::optional<fs::path> XdgPaths::cache_dir() {
  return xdg("XDG_CACHE_HOME", ".cache");
}

std::optional<fs::path> XdgPaths::desktop_dir() {
  return user_dir(UserDir::Desktop);
}

std::optional<fs::path> XdgPaths::user_dir(UserDir dir) {
  struct Names {
    const char* key;
    const char* fallback;
  };
  static constexpr Names kNames[] = {{"DESKTOP", "Desktop"},    {"DOCUMENTS", "Documents"},
                                     {"DOWNLOAD", "Downloads"}, {"PICTURES", "Pictures"},
                                     {"VIDEOS", "Videos"},      {"MUSIC", "Music"}};
  // The table is indexed by the enumerator's value, so its order must follow UserDir's.
  const Names& names = kNames[static_cast<int>(dir)];
  auto config = roaming_app_data_dir();
  auto home = profile_dir();
  if (!home) return std::nullopt;
  if (config) {
    // user-dirs.dirs holds lines such as XDG_DESKTOP_DIR="$HOME/Desktop".
    std::istringstream in(read_file(*config / "user-dirs.dirs", 1 << 20).value_or(""));
    std::string line;
    const std::string key = std::string("XDG_") + names.key + "_DIR=\"";
    while (std::getline(in, line)) {
      // Example: the key is `XDG_DESKTOP_DIR="` (17 chars), so `XDG_DESKTOP_DIR="$HOME/Desk"`
      // yields the value `$HOME/Desk` and the path home/Desk. Relative values are skipped, and the
      // first usable line wins.
      if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      if (value.rfind("$HOME/", 0) == 0) return *home / value.substr(6);
      if (!value.empty() && value[0] == '/') return fs::path(value);
    }
  }
  return *home / names.fallback;
}

std::optional<fs::path> XdgPaths::user_temp_dir() {
  if (auto run = env_.get("XDG_RUNTIME_DIR"); run && !run->empty() && run->front() == '/') {
    // The runtime folder is used only when check_private_dir accepts it; otherwise a per-user
    // folder is made instead.
    if (check_private_dir(*run)) return fs::path(*run);
  }
  fs::path base = "/tmp";
  if (auto t = env_.get("TMPDIR"); t && !t->empty() && t->front() == '/') base = *t;
  // For example, uid 1000 with no TMPDIR gives /tmp/norvu-1000; if make_private_dir fails, the
  // result is nullopt.
  fs::path dir = base / ("norvu-" + std::to_string(::getuid()));
  if (!make_private_dir(dir)) return std::nullopt;
  return dir;
}

Result<fs::path> XdgPaths::own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message());
  return exe;
}

}  // namespace norvu_lib::platform::posix
