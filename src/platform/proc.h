#pragma once
// What the system tells about other processes: left-over engines, listeners of a port, who owns
// them, executable paths, and the forced end of a process tree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_watch.h"

namespace norvu_lib::platform {

// One TCP socket in LISTEN state on a local port.
struct ListeningSocket {
  std::string address;  // local address and port: "127.0.0.1:8555", "[::1]:8555", "[::]:8555"
  uint32_t uid = 0;     // the user the socket belongs to
  uint64_t inode = 0;
  // The processes that have the socket open, as far as this process can see them (another pid
  // namespace, or /proc entries we may not read, hide some): empty when none is visible.
  std::vector<uint32_t> holders;
  bool operator==(const ListeningSocket&) const = default;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Processes whose program name (comm or executable file name) is one of names and whose command
  // line (arguments joined by spaces) contains needle. Our own process is never listed.
  virtual std::vector<uint32_t> find_processes(const std::vector<std::string>& names,
                                               const std::string& needle) = 0;
  // Processes holding a TCP socket in LISTEN state on the local port (IPv4 and IPv6). Clients of
  // the port are not listed, nor is our own process.
  virtual std::vector<uint32_t> port_listeners(uint16_t port) = 0;
  // Every TCP socket in LISTEN state on the local port, IPv4 and IPv6, whoever holds it (our own
  // process included).
  virtual std::vector<ListeningSocket> listening_sockets(uint16_t port) = 0;
  // The same sockets without their holders: what the system's socket tables say, without the
  // search through every process's open files.
  virtual std::vector<ListeningSocket> listening_entries(uint16_t port) {
    auto out = listening_sockets(port);
    for (auto& s : out) s.holders.clear();
    return out;
  }
  // The user a process runs as (its effective user id); none once it is gone.
  virtual std::optional<uint32_t> process_user(uint32_t pid) = 0;
  // The user this process runs as (effective user id).
  virtual uint32_t own_user() = 0;
  // The account name of a user id; the number in decimal when the system knows no name for it.
  virtual std::string user_name(uint32_t uid) = 0;
  // The executable of a process.
  virtual std::optional<std::filesystem::path> exe_path(uint32_t pid) = 0;
  // Every live descendant of root (not root itself).
  virtual std::vector<uint32_t> descendants(uint32_t root) = 0;
  // Whether the process exists and has not ended (a zombie has ended).
  virtual bool alive(uint32_t pid) = 0;
  // Ends one process (its children are left alone). Never signals our own process or pid 1.
  virtual void kill_process(uint32_t pid) = 0;
  // Ends root and all its descendants, so that none escapes by forking meanwhile. Never signals
  // our own process or pid 1.
  virtual void kill_tree(uint32_t root) = 0;
  // A watch on the process; none when no process has this id now or this system cannot watch.
  virtual std::unique_ptr<ProcessWatch> watch(uint32_t) { return nullptr; }
};

}  // namespace norvu_lib::platform
