#pragma once
// The POSIX implementations of the operating-system services (Linux: /proc, pidfds, getrandom).

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os.h"

namespace norvu_lib::platform::posix {

// The variables of an envp array (NAME=VALUE entries; later entries of a repeated name win).
std::map<std::string, std::string> variables_of(char** envp);

class LoopbackNet final : public Net {
 public:
  Result<std::unique_ptr<PortClaim>> claim_ipv6_loopback(uint16_t port) override;
  bool can_connect(uint16_t port, std::chrono::milliseconds timeout) override;
  bool port_is_free(uint16_t port) override;
  Result<std::unique_ptr<Connection>> connect(
      uint16_t port, std::chrono::milliseconds timeout,
      std::optional<std::chrono::milliseconds> overall) override;
};

// The TCP sockets listening on the local port, IPv4 and IPv6, without their holders: from the
// kernel's socket diagnostics (none when they cannot be had), and from /proc/net/tcp and tcp6.
std::optional<std::vector<ListeningSocket>> sock_diag_listeners(uint16_t port);
std::vector<ListeningSocket> socket_table_listeners(uint16_t port);

// /proc and signals.
class ProcFs final : public Processes {
 public:
  std::vector<uint32_t> find_processes(const std::vector<std::string>& names,
                                       const std::string& needle) override;
  std::vector<uint32_t> port_listeners(uint16_t port) override;
  // From the socket diagnostics (or /proc/net/tcp and tcp6), each socket's inode looked up among
  // the open files in /proc.
  std::vector<ListeningSocket> listening_sockets(uint16_t port) override;
  // From the socket diagnostics (or /proc/net/tcp and tcp6) only.
  std::vector<ListeningSocket> listening_entries(uint16_t port) override;
  std::optional<uint32_t> process_user(uint32_t pid) override;
  uint32_t own_user() override;
  std::string user_name(uint32_t uid) override;
  std::optional<std::filesystem::path> exe_path(uint32_t pid) override;
  std::vector<uint32_t> descendants(uint32_t root) override;
  bool alive(uint32_t pid) override;
  void kill_process(uint32_t pid) override;
  // Each process is stopped first and the tree read again until it no longer grows; when root
  // leads a process group of its own, that group is killed too (it catches members that a dying
  // parent left to init).
  void kill_tree(uint32_t root) override;
  // A pidfd: works for any process we may see, child or not, and reaps nothing.
  std::unique_ptr<ProcessWatch> watch(uint32_t pid) override;
};

// posix_spawn with pidfds.
class PosixSpawner final : public Spawner {
 public:
  Result<std::unique_ptr<Child>> spawn(const ProcessSpec& spec) override;
  std::optional<std::filesystem::path> find_in_path(const std::string& name,
                                                    const std::string& path_list) override;
  Result<RunOutcome> run_captured(const RunSpec& spec) override;
};

// XDG folders over the given environment.
class XdgPaths final : public Paths {
 public:
  explicit XdgPaths(const Environment& env) : env_(env) {}
  std::optional<std::filesystem::path> profile_dir() override;
  std::optional<std::filesystem::path> roaming_app_data_dir() override;
  std::optional<std::filesystem::path> local_app_data_dir() override;
  std::optional<std::filesystem::path> state_dir() override;
  std::optional<std::filesystem::path> desktop_dir() override;
  std::optional<std::filesystem::path> user_dir(UserDir dir) override;
  std::optional<std::filesystem::path> cache_dir() override;
  std::optional<std::filesystem::path> user_temp_dir() override;
  Result<std::filesystem::path> own_executable() override;

 private:
  std::optional<std::filesystem::path> xdg(const char* name, const char* fallback_under_home);

  const Environment& env_;
  std::mutex mu_;
  bool captured_ = false;
  std::optional<std::filesystem::path> home_;
};

class PosixSystemInfo final : public SystemInfo {
 public:
  explicit PosixSystemInfo(const Environment& env) : env_(env) {}
  std::optional<std::string> host_name() override;
  std::optional<std::string> user_name() override;
  std::vector<std::string> preferred_ui_languages() override;

 private:
  const Environment& env_;
};

// getrandom(2).
class SystemRandom final : public Random {
 public:
  Status fill(uint8_t* data, std::size_t size) override;
};

// The process's services over the environment captured from envp. Made once; later calls give the
// same objects (envp is read by the first call only).
OsServices process_services(char** envp);

}  // namespace norvu_lib::platform::posix
