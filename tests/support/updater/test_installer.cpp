// A stand-in update installer: it keeps the installer contract's first duty (wait until the program
// that started it has ended) and, instead of installing, writes what it saw to the file named by
// NORVU_TEST_INSTALLER_RECORD: its arguments, session, descriptors, standard streams, folder, the
// modes of its own file and folder, and whether the starting program was gone when it went on.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gone, or a zombie that only waits for its parent to collect it.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json rec;
  std::vector<std::string> args(argv + 1, argv + argc);
  rec["args"] = args;
  pid_t wait_pid = -1;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--wait-pid") wait_pid = std::atoi(args[i + 1].c_str());
  }
  rec["pid"] = ::getpid();
  rec["sid"] = ::getsid(0);
  rec["pgid"] = ::getpgid(0);
  rec["cwd"] = fs::current_path().string();
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
  }
  rec["fds"] = fds;
  rec["stdio"] = {link_of("/proc/self/fd/0"), link_of("/proc/self/fd/1"),
                  link_of("/proc/self/fd/2")};
  const std::string exe = link_of("/proc/self/exe");
  rec["exe"] = exe;
  struct stat st {};
  if (::stat(exe.c_str(), &st) == 0) rec["exe_mode"] = st.st_mode & 07777;
  if (::stat(fs::path(exe).parent_path().c_str(), &st) == 0) rec["dir_mode"] = st.st_mode & 07777;
  rec["starter_running_at_start"] = wait_pid > 0 && !ended(wait_pid);

  const auto start = std::chrono::steady_clock::now();
  while (wait_pid > 0 && !ended(wait_pid) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  rec["starter_ended"] = wait_pid > 0 && ended(wait_pid);

  const char* out = std::getenv("NORVU_TEST_INSTALLER_RECORD");
  if (out == nullptr) return 2;
  const std::string tmp = std::string(out) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << rec.dump();
    if (!f.good()) return 2;
  }
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 2;
}
