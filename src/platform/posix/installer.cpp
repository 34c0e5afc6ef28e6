// The update installer's staging and start on Linux. The installer starts as a detached child of
// the shared runner: it gets none of our descriptors, and this process ends right after.
#include "platform/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "platform/process.h"

extern char** environ;

namespace norvu_lib::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderPrefix = "installer-";
constexpr const char* kFileName = "norvu-installer";

// The process's variables as they are now, with what the display set-up added for the web views;
// where a name appears twice, the first wins, as getenv reads it.
std::map<std::string, std::string> live_environment() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

Status copy_all(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    if (n == 0) return {};
    if (auto st = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
      return st;
    }
  }
}

class PosixInstallerLauncher final : public InstallerLauncher {
 public:
  PosixInstallerLauncher(const fs::path& root, Spawner& spawner, std::function<void()> before_exit)
      : root_(root.lexically_normal()), spawner_(spawner), before_exit_(std::move(before_exit)) {
    if (!root_.has_filename()) root_ = root_.parent_path();
  }

  Result<fs::path> stage(const fs::path& package) override {
    std::error_code ec;
    fs::create_directories(root_, ec);
    std::string templ = (root_ / (std::string(kFolderPrefix) + "XXXXXX")).string();
    // mkdtemp makes the folder 0700 under a name nobody could have prepared.
    if (::mkdtemp(templ.data()) == nullptr) {
      return make_error(fmt::format("cannot make a private folder for the installer in {}: {}",
                                    root_.string(), errno_text(errno)));
    }
    const fs::path dir = templ;
    const fs::path file = dir / kFileName;
    auto fail = [&](std::string message) -> Result<fs::path> {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return make_error(std::move(message));
    };

    FileHandle in(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd() < 0) {
      return fail(fmt::format("cannot read the update package {}: {}", package.string(),
                              errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(fmt::format("the update package {} is not a file", package.string()));
    }
    FileHandle out(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (out.fd() < 0) {
      return fail(
          fmt::format("cannot write the installer {}: {}", file.string(), errno_text(errno)));
    }
    auto copied = copy_all(in.fd(), out.fd());
    // The mode is the file's own whatever the umask; the write end is closed before the start,
    // or exec would fail with ETXTBSY.
    if (copied && (::fchmod(out.fd(), 0700) != 0 || ::fsync(out.fd()) != 0)) {
      copied = make_error(errno_text(errno));
    }
    if (copied && ::close(out.release()) != 0) copied = make_error(errno_text(errno));
    if (!copied) {
      return fail(fmt::format("cannot write the installer {}: {}", file.string(), copied.error()));
    }
    return file;
  }

  void discard(const fs::path& staged) override {
    const fs::path dir = staged.parent_path();
    // Only a folder this launcher makes, never whatever path a caller hands in.
    if (dir.parent_path() != root_ || !dir.filename().string().starts_with(kFolderPrefix)) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Error start_and_exit(const fs::path& staged, const InstallerRun& run) override {
    std::error_code ec;
    const fs::path app = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("cannot name the running program for the installer: " + ec.message());

    ProcessSpec spec;
    spec.program = staged;
    spec.args = {"--wait-pid",     std::to_string(::getpid()), "--app",        app.string(),
                 "--from-version", run.from_version,           "--to-version", run.to_version};
    spec.cwd = fs::path("/");
    spec.env = live_environment();
    spec.in = StdStream::null();
    spec.out = StdStream::null();
    spec.err = StdStream::null();
    spec.detached = true;
    // The handle stays with us until the end: nothing waits on the child.
    auto started = spawner_.spawn(spec);
    if (!started) {
      return make_error(
          fmt::format("cannot start the installer {}: {}", staged.string(), started.error()));
    }
    if (before_exit_) before_exit_();
    // Not exit(): other threads (the shell, the web views) still run, and static destructors
    // under them can crash or hang the end.
    ::_exit(0);
  }

 private:
  fs::path root_;
  Spawner& spawner_;
  std::function<void()> before_exit_;
};

}  // namespace

std::unique_ptr<InstallerLauncher> make_installer_launcher(fs::path staging_root, Spawner& spawner,
                                                           std::function<void()> before_exit) {
  return std::make_unique<PosixInstallerLauncher>(staging_root, spawner, std::move(before_exit));
}

}  // namespace norvu_lib::platform
