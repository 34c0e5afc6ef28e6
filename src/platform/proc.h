#pragma once
// What the system tells about other processes: left-over engines, listeners of a port, executable
// paths, and the forced end of a process tree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_watch.h"

namespace norvu_lib::platform {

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
  // The executable of a process.
  virtual std::optional<std::filesystem::path> exe_path(uint32_t pid) = 0;
  // Every live descendant of root (not root itself).
  virtual std::vector<uint32_t> descendants(uint32_t root) = 0;
  // Ends root and all its descendants, so that none escapes by forking meanwhile. Never signals
  // our own process or pid 1.
  virtual void kill_tree(uint32_t root) = 0;
  // A watch on the process; none when no process has this id now or this system cannot watch.
  virtual std::unique_ptr<ProcessWatch> watch(uint32_t) { return nullptr; }
};

}  // namespace norvu_lib::platform
