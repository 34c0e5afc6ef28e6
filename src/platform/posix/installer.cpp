// The update installer's start on Linux.
//
// The start is a posix_spawn of its own rather than the shared child runner: the installer must
// get none of our descriptors, also those that a library opened without close-on-exec, and it is
// never waited for, since this process ends right after the start.
#include "platform/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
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
  PosixInstallerLauncher(const fs::path& root, std::function<void()> before_exit)
      : root_(root.lexically_normal()), before_exit_(std::move(before_exit)) {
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

    std::vector<std::string> args = {staged.string(),  "--wait-pid",   std::to_string(::getpid()),
                                     "--app",          app.string(),   "--from-version",
                                     run.from_version, "--to-version", run.to_version};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    // A session of its own: no terminal hang-up or signal to our process group reaches it, and it
    // lives on when we end. Default signal handling and no blocked signals, whatever ours are.
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, staged.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      return make_error(
          fmt::format("cannot start the installer {}: {}", staged.string(), errno_text(rc)));
    }
    if (before_exit_) before_exit_();
    // Not exit(): other threads (the shell, the web views) still run, and static destructors
    // under them can crash or hang the end.
    ::_exit(0);
  }

 private:
  fs::path root_;
  std::function<void()> before_exit_;
};

}  // namespace

std::unique_ptr<InstallerLauncher> make_installer_launcher(fs::path staging_root,
                                                           std::function<void()> before_exit) {
  return std::make_unique<PosixInstallerLauncher>(staging_root, std::move(before_exit));
}

}  // namespace norvu_lib::platform
