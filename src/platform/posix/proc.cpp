#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "common/files.h"
#include "platform/posix/os_services.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

// A /proc directory name: digits only, no sign, no leading junk.
std::optional<uint32_t> pid_of_name(const std::string& name) {
  if (name.empty() || name.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xffffffffu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::vector<uint32_t> all_pids() {
  std::vector<uint32_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto pid = pid_of_name(it->path().filename().string())) out.push_back(*pid);
  }
  return out;
}

// What a /proc file says; empty once the process is gone. A command line can be long, but not this.
std::string proc_file(const fs::path& p) {
  return read_file(p, 16u << 20).value_or(std::string());
}

uint32_t self_pid() {
  return static_cast<uint32_t>(::getpid());
}

struct StatFields {
  uint32_t ppid = 0;
  uint32_t pgrp = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces and ')' so the fields
// start after the last ')'.
std::optional<StatFields> read_stat(uint32_t pid) {
  std::string s = proc_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 1));
  std::string state;
  long long ppid = -1, pgrp = -1;
  if (!(in >> state >> ppid >> pgrp) || ppid < 0 || pgrp < 0) return std::nullopt;
  return StatFields{static_cast<uint32_t>(ppid), static_cast<uint32_t>(pgrp)};
}

std::set<std::string> listen_inodes(const fs::path& table, uint16_t port) {
  std::set<std::string> out;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, txrx, trtm, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> txrx >> trtm >> retr >> uid >> timeout >> inode)) {
      continue;
    }
    if (st != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long p = 0;
    try {
      p = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (p == port && inode != "0") out.insert(inode);
  }
  return out;
}

bool signal_pid(uint32_t pid, int sig) {
  if (pid <= 1 || pid == self_pid()) return false;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

}  // namespace

std::vector<uint32_t> ProcFs::find_processes(const std::vector<std::string>& names,
                                             const std::string& needle) {
  std::vector<uint32_t> out;
  for (uint32_t pid : all_pids()) {
    if (pid == self_pid()) continue;
    fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::string comm = proc_file(dir / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string exe_name;
    if (auto exe = exe_path(pid)) exe_name = exe->filename().string();
    bool named = std::any_of(names.begin(), names.end(),
                             [&](const std::string& n) { return n == comm || n == exe_name; });
    if (!named) continue;
    std::string cmdline = proc_file(dir / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

std::vector<uint32_t> ProcFs::port_listeners(uint16_t port) {
  std::set<std::string> inodes = listen_inodes("/proc/net/tcp", port);
  for (const auto& i : listen_inodes("/proc/net/tcp6", port)) inodes.insert(i);
  std::vector<uint32_t> out;
  if (inodes.empty()) return out;
  for (uint32_t pid : all_pids()) {
    if (pid == self_pid()) continue;
    std::error_code ec;
    fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      std::string target = fs::read_symlink(it->path(), lec).string();
      if (lec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      if (inodes.count(target.substr(8, target.size() - 9))) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

std::optional<fs::path> ProcFs::exe_path(uint32_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::vector<uint32_t> ProcFs::descendants(uint32_t root) {
  std::multimap<uint32_t, uint32_t> children;
  for (uint32_t pid : all_pids()) {
    if (auto st = read_stat(pid)) children.emplace(st->ppid, pid);
  }
  std::vector<uint32_t> out;
  std::vector<uint32_t> todo{root};
  std::set<uint32_t> seen{root};
  while (!todo.empty()) {
    uint32_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        todo.push_back(it->second);
      }
    }
  }
  return out;
}

void ProcFs::kill_tree(uint32_t root) {
  if (root <= 1 || root == self_pid()) return;
  auto st = read_stat(root);
  bool own_group = st && st->pgrp == root && static_cast<pid_t>(root) != ::getpgrp();
  // Freeze first: a stopped process cannot fork, so the tree read after the freeze is complete
  // once a pass finds nothing new.
  std::set<uint32_t> frozen;
  signal_pid(root, SIGSTOP);
  frozen.insert(root);
  for (int pass = 0; pass < 50; ++pass) {
    bool grew = false;
    for (uint32_t pid : descendants(root)) {
      if (frozen.insert(pid).second) {
        signal_pid(pid, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) break;
  }
  if (own_group) ::kill(-static_cast<pid_t>(root), SIGKILL);
  for (uint32_t pid : frozen) signal_pid(pid, SIGKILL);
}

}  // namespace norvu_lib::platform::posix
