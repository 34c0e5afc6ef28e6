#pragma once
// What /proc tells about other processes: left-over engines, listeners of a port, executable paths,
// and the forced end of a process tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvu_lib::platform::proc {

namespace fs = std::filesystem;

// Processes whose program name (comm or executable file name) is one of names and whose command
// line (arguments joined by spaces) contains needle. Our own process is never listed.
std::vector<uint32_t> find_processes(const std::vector<std::string>& names,
                                     const std::string& needle);

// Processes holding a TCP socket in LISTEN state on the local port (IPv4 and IPv6). Clients of the
// port are not listed, nor is our own process.
std::vector<uint32_t> port_listeners(uint16_t port);

// The executable of a process (readlink /proc/<pid>/exe).
std::optional<fs::path> exe_path(uint32_t pid);

// Every live descendant of root (not root itself), from the parent links in /proc/*/stat.
std::vector<uint32_t> descendants(uint32_t root);

// Whether the process exists and has not ended (a zombie has ended).
bool alive(uint32_t pid);

// Ends one process with SIGKILL (its children are left alone). Never signals our own process or
// pid 1.
void kill_process(uint32_t pid);

// Ends root and all its descendants with SIGKILL. Each one is stopped first and the tree is read
// again until it no longer grows, so a process cannot escape by forking while we kill; when root
// leads a process group of its own, that group is killed too (it catches members that a dying
// parent left to init). Never signals our own process or pid 1.
void kill_tree(uint32_t root);

}  // namespace norvu_lib::platform::proc
