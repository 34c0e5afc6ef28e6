/*
 * Reads /proc and the kernel's socket tables to find processes by name, the TCP listeners on a
 * port and the processes holding them, process owners and process trees, and sends signals.
 * Listening sockets come from a netlink sock_diag dump, falling back to the text of /proc/net/tcp
 * and tcp6. Holders are found by matching socket inodes against the fd links of every process.
 * Trees are built from the parent pid in each stat file. kill_tree stops a tree before killing it,
 * and signal_pid never signals pid 0, pid 1 or this process.
 */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A decimal number: digits only, no sign, no leading junk.
std::optional<uint64_t> parse_u64(const std::string& text) {
  // At most 19 digits, so the largest accepted value, 9999999999999999999, still fits in 64 bits
  // without overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A /proc directory name.
std::optional<uint32_t> pid_of_name(const std::string& name) {
  // Names such as "self" or "net", "0", and values above 32 bits are rejected.
  auto v = name.size() <= 10 ? parse_u64(name) : std::nullopt;
  if (!v || *v == 0 || *v > 0xffffffffu) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::vector<uint32_t> all_pids() {
  std::vector<uint32_t> out;
  std::error_code ec;
  // A read error ends the walk quietly, so the list may be partial.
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
  char state = '?';
};

// /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold spaces and ')' so the fields
// start after the last ')'.
std::optional<StatFields> read_stat(uint32_t pid) {
  std::string s = proc_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // Example: for "12 (a) b) S 1 12 ..." the text after the last ')' is " S 1 12 ...", which gives
  // state S, ppid 1 and pgrp 12.
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 1));
  std::string state;
  long long ppid = -1, pgrp = -1;
  // A missing process reads as an empty file, which has no ')' and gives nullopt; negative or
  // unparsable fields also give nullopt.
  if (!(in >> state >> ppid >> pgrp) || ppid < 0 || pgrp < 0) return std::nullopt;
  return StatFields{static_cast<uint32_t>(ppid), static_cast<uint32_t>(pgrp), state[0]};
}

// One listening socket on the port as the system's socket tables tell it: no holders yet.
using TableEntry = ListeningSocket;

std::optional<uint32_t> hex_u32(const std::string& text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The kernel prints each 32-bit word of the address as the number it is in memory, so reading the
// words back as numbers on the same machine gives the address's bytes.
std::optional<std::string> address_text(const std::string& hex, bool v6) {
  char out[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    auto word = hex_u32(hex);
    // The length check is needed because hex_u32 also accepts shorter strings.
    if (!word || hex.size() != 8) return std::nullopt;
    in_addr a{};
    std::memcpy(&a.s_addr, &*word, 4);
    if (!::inet_ntop(AF_INET, &a, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  if (hex.size() != 32) return std::nullopt;
  in6_addr a{};
  for (int i = 0; i < 4; ++i) {
    auto word = hex_u32(hex.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(a.s6_addr + i * 4, &*word, 4);
  }
  if (!::inet_ntop(AF_INET6, &a, out, sizeof out)) return std::nullopt;
  return "[" + std::string(out) + "]";
}

std::vector<TableEntry> listen_entries(const fs::path& table, uint16_t port, bool v6) {
  std::vector<TableEntry> out;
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
    // The local field is hex ADDR:PORT, e.g. ":1F90" for port 8080; IPv4 addresses hold no colon,
    // and rfind also works for the longer IPv6 form.
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    auto p = hex_u32(local.substr(colon + 1));
    if (!p || *p != port) continue;
    auto address = address_text(local.substr(0, colon), v6);
    auto owner = parse_u64(uid);
    auto node = parse_u64(inode);
    // Entries with a zero inode are dropped because they cannot be matched to holders; uids above
    // 32 bits are dropped too.
    if (!address || !owner || *owner > 0xffffffffu || !node || *node == 0) continue;
    out.push_back(
        {*address + ":" + std::to_string(port), static_cast<uint32_t>(*owner), *node, {}});
  }
  return out;
}

// One sock_diag dump of a family's TCP listeners on the port. The kernel filters by state and port
// itself, so the answer holds only the few sockets asked about, where the text tables list every
// socket of the namespace. False when the dump cannot be had (no sock_diag, or refused).
bool diag_dump(int fd, uint8_t family, uint16_t port, std::vector<TableEntry>& out) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr attribute;
    inet_diag_bc_op ops[2];
  } req{};
  // Source port equal to `port`: on a match the program jumps past its end (accept); otherwise
  // 4 bytes beyond it (reject).
  req.ops[0] = {INET_DIAG_BC_S_EQ, sizeof req.ops, sizeof req.ops + 4};
  // The operand op: the kernel reads the port from its last field.
  req.ops[1] = {0, 0, port};
  req.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
  req.attribute.nla_len = sizeof req.attribute + sizeof req.ops;
  req.request.sdiag_family = family;
  req.request.sdiag_protocol = IPPROTO_TCP;
  req.request.idiag_states = 1u << TCP_LISTEN;
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = port;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof req)) {
    return false;
  }
  // A dump may span several datagrams, so receiving continues until NLMSG_DONE.
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An end of stream or a receive error fails the whole dump, and the caller then uses the text
    // tables.
    if (n <= 0) return false;
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // An error message, such as a refusal, also fails the whole dump.
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The state and port the kernel filtered on are checked again, and sockets without an inode
      // are dropped as in the text tables.
      if (msg->idiag_state != TCP_LISTEN || ntohs(msg->id.idiag_sport) != port ||
          msg->idiag_inode == 0) {
        continue;
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (!::inet_ntop(msg->idiag_family, msg->id.idiag_src, text, sizeof text)) continue;
      const std::string address =
          msg->idiag_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
      out.push_back({address + ":" + std::to_string(port), msg->idiag_uid, msg->idiag_inode, {}});
    }
  }
}

}  // namespace

std::vector<ListeningSocket> socket_table_listeners(uint16_t port) {
  auto out = listen_entries("/proc/net/tcp", port, false);
  auto v6 = listen_entries("/proc/net/tcp6", port, true);
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

std::optional<std::vector<ListeningSocket>> sock_diag_listeners(uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::vector<ListeningSocket> out;
  // Both families share one socket, and both must succeed; a failed IPv4 dump skips the IPv6 one,
  // and any failure discards both for the fallback.
  const bool ok = diag_dump(fd, AF_INET, port, out) && diag_dump(fd, AF_INET6, port, out);
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

namespace {

std::vector<TableEntry> port_entries(uint16_t port) {
  if (auto entries = sock_diag_listeners(port)) return std::move(*entries);
  return socket_table_listeners(port);
}

// Which of the inodes each process has open, for every process we may look into.
std::map<uint64_t, std::vector<uint32_t>> socket_holders(const std::set<uint64_t>& inodes) {
  std::map<uint64_t, std::vector<uint32_t>> out;
  // An empty set skips the scan of every process.
  if (inodes.empty()) return out;
  for (uint32_t pid : all_pids()) {
    std::error_code ec;
    fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
    std::set<uint64_t> seen;
    // Processes whose fd folder cannot be read (another user's, or already gone) are skipped.
    for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      std::string target = fs::read_symlink(it->path(), lec).string();
      // A socket link reads "socket:[12345]", and the substring from 8 of length size-9 gives
      // "12345".
      if (lec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      auto node = parse_u64(target.substr(8, target.size() - 9));
      // seen lists a process once per inode even when it holds the socket on several descriptors.
      if (node && inodes.count(*node) && seen.insert(*node).second) out[*node].push_back(pid);
    }
  }
  return out;
}

bool signal_pid(uint32_t pid, int sig) {
  // kill with pid 0 would signal our own group; pid 1 and this process are refused as well.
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
    // A process qualifies when its comm or the file name of its executable equals one of the
    // names.
    bool named = std::any_of(names.begin(), names.end(),
                             [&](const std::string& n) { return n == comm || n == exe_name; });
    if (!named) continue;
    std::string cmdline = proc_file(dir / "cmdline");
    // NULs between arguments become spaces, so the needle may span arguments; an empty needle
    // matches every named process.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
  }
  return out;
}

std::vector<uint32_t> ProcFs::port_listeners(uint16_t port) {
  std::set<uint64_t> inodes;
  for (const auto& e : port_entries(port)) inodes.insert(e.inode);
  std::set<uint32_t> pids;
  for (const auto& [inode, holders] : socket_holders(inodes))
    pids.insert(holders.begin(), holders.end());
  // This process is left out even when it holds the socket.
  pids.erase(self_pid());
  return {pids.begin(), pids.end()};
}

std::vector<ListeningSocket> ProcFs::listening_sockets(uint16_t port) {
  auto entries = port_entries(port);
  std::set<uint64_t> inodes;
  for (const auto& e : entries) inodes.insert(e.inode);
  auto holders = socket_holders(inodes);
  std::vector<ListeningSocket> out;
  for (const auto& e : entries) {
    auto it = holders.find(e.inode);
    // Sockets with no visible holder are still listed, with an empty holder list.
    out.push_back(
        {e.address, e.uid, e.inode, it == holders.end() ? std::vector<uint32_t>{} : it->second});
  }
  return out;
}

std::vector<ListeningSocket> ProcFs::listening_entries(uint16_t port) {
  std::vector<ListeningSocket> out;
  for (const auto& e : port_entries(port)) out.push_back({e.address, e.uid, e.inode, {}});
  return out;
}

std::optional<uint32_t> ProcFs::process_user(uint32_t pid) {
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
  std::istringstream in(proc_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    std::string real, effective;
    // The effective uid is the second field: "Uid:\t1000\t0\t0\t0" gives 0.
    if (!(f >> real >> effective)) return std::nullopt;
    auto uid = parse_u64(effective);
    if (!uid || *uid > 0xffffffffu) return std::nullopt;
    return static_cast<uint32_t>(*uid);
  }
  return std::nullopt;
}

uint32_t ProcFs::own_user() {
  return static_cast<uint32_t>(::geteuid());
}

std::string ProcFs::user_name(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // On ERANGE the buffer doubles until it reaches 1 MiB; with no entry found, the uid is returned
  // as decimal text.
  while (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_name && found->pw_name[0] != '\0') return found->pw_name;
  return std::to_string(uid);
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
    // A parent-to-children map is built from one snapshot; processes that vanish while it is read
    // are skipped.
    if (auto st = read_stat(pid)) children.emplace(st->ppid, pid);
  }
  std::vector<uint32_t> out;
  std::vector<uint32_t> todo{root};
  // seen keeps each pid once, even if the snapshot holds a cycle; root itself is not in the
  // result.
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

bool ProcFs::alive(uint32_t pid) {
  auto st = read_stat(pid);
  // Zombie ('Z') and dead ('X') processes count as gone, and so does an unreadable stat.
  return st && st->state != 'Z' && st->state != 'X';
}

void ProcFs::kill_process(uint32_t pid) {
  signal_pid(pid, SIGKILL);
}

void ProcFs::kill_tree(uint32_t root) {
  if (root <= 1 || root == self_pid()) return;
  auto st = read_stat(root);
  // The group is killed only when root leads it and it is not our own group, so the group kill can
  // never reach this process.
  bool own_group = st && st->pgrp == root && static_cast<pid_t>(root) != ::getpgrp();
  // Freeze first: a stopped process cannot fork, so the tree read after the freeze is complete
  // once a pass finds nothing new.
  std::set<uint32_t> frozen;
  signal_pid(root, SIGSTOP);
  frozen.insert(root);
  // At most 50 passes; each one rereads every stat file in /proc.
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
  // A negative pid sends SIGKILL to the whole process group.
  if (own_group) ::kill(-static_cast<pid_t>(root), SIGKILL);
  // SIGKILL ends stopped processes as well, so the frozen tree dies without being continued.
  for (uint32_t pid : frozen) signal_pid(pid, SIGKILL);
}

}  // namespace norvu_lib::platform::posix
