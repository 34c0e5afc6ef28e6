// The elevated helper's run: validation, preparation, the engine's start, and the wait.
#include "elevated/elevated.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/files.h"
#include "common/log.h"
#include "elevated/exchange.h"
#include "engine/supervisor.h"
#include "tool_env/tool_env.h"
#include "tool_packages/provision.h"

namespace norvu_lib::elevated {

namespace {

// What the guard and the main thread share about the engine: once `reaped` is set the engine's
// pid may belong to anyone, so the guard kills only before.
struct EngineLife {
  std::mutex mu;
  bool reaped = false;
};

void orphan_guard(platform::Processes& proc, uint32_t launcher_pid, uint32_t engine_pid,
                  std::shared_ptr<EngineLife> life) {
  if (auto launcher = proc.watch(launcher_pid)) launcher->wait_gone(std::nullopt);
  std::this_thread::sleep_for(kOrphanGrace);
  std::lock_guard lock(life->mu);
  if (!life->reaped) proc.kill_tree(engine_pid);
}

}  // namespace

bool valid_secret(std::string_view secret) {
  if (secret.size() != 64) return false;
  for (char c : secret) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool request_is_fresh(fs::file_time_type written, fs::file_time_type now) {
  return written <= now && now - written <= kRequestLifetime;
}

std::optional<fs::path> parent_image_path(platform::Processes& proc, uint32_t pid) {
  return proc.exe_path(pid);
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  // The file's identity, not its spelling: a link or another name of the same file is the same
  // program, a copy elsewhere is not. Names differing only in case are different files here.
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

int elevated_helper_main(const HelperServices& services, const fs::path& request_path) {
  const platform::OsServices& os = services.os;
  auto reject = [&os](std::string_view detail, uint32_t parent_pid) {
    write_engine_status(*os.paths, kRejected, detail, parent_pid);
    return kExitRejected;
  };

  // The helper may run as root, and it deletes what it reads: a path from the command line is
  // taken only when it names a request in this user's exchange folder. Anything else is left
  // exactly as it is, with no answer written either.
  if (auto why = not_an_exchange_request(*os.paths, request_path)) {
    std::fprintf(stderr, "norvu: refusing the request file %s: %s\n", request_path.c_str(),
                 why->c_str());
    return kExitRejected;
  }
  std::error_code ec;
  struct stat st {};
  if (::lstat(request_path.c_str(), &st) != 0) return reject("no request", 0);
  // Only a plain file that the launcher (this user) wrote is read and consumed; a link could
  // point anywhere.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return reject("unreadable request", 0);
  const auto written = fs::last_write_time(request_path, ec);
  if (ec) return reject("no request", 0);
  auto bytes = read_file(request_path, kExchangeFileCap);
  if (!bytes) return reject("unreadable request", 0);
  // Consumed from here on, whatever the outcome: the file holds the launcher's secret.
  fs::remove(request_path, ec);
  const auto now = fs::file_time_type::clock::now();

  auto request = parse_engine_request(*bytes);
  if (!request) return reject("bad request", 0);
  const uint32_t parent_pid = request->parent_pid;
  if (!request_is_fresh(written, now)) return reject("stale request", parent_pid);
  if (request->version != kRequestVersion) return reject("request version", parent_pid);
  if (!valid_secret(request->launch_secret)) return reject("bad secret", parent_pid);
  if (!fs::is_directory(request->workspace, ec)) return reject("workspace not found", parent_pid);
  auto own = os.paths->own_executable();
  if (!own) return reject(own.error(), parent_pid);
  auto parent = parent_image_path(*os.proc, parent_pid);
  if (!parent) return reject("parent not running", parent_pid);
  if (!same_file_path(*parent, *own)) {
    return reject(fmt::format("parent is not norvu ({})", parent->string()), parent_pid);
  }

  // Every child starts from the environment object, so these never reach the engine or its tools.
  for (std::string_view name : kSteeringVariables) os.env->unset(std::string(name));
  services.supervisor.set_launch_secret(request->launch_secret);
  (void)tool_env::setup_shell_env(*os.env, *os.paths, request->workspace);
  if (auto res = platform::resources_dir(*os.paths))
    tool_env::extend_path_with_tools(*os.env, *res);
  std::thread provisioning;
  if (request->download_resources) {
    provisioning =
        start_thread([&packages = services.packages] { packages.prepare_all_with_status_file(); });
  }
  sidecar::Supervisor& supervisor = services.supervisor;
  supervisor.helper_free_port();

  auto not_started = [&](const std::string& error) {
    write_engine_status(*os.paths, kFailed, error, parent_pid);
    if (provisioning.joinable()) provisioning.detach();
    return kExitNotStarted;
  };
  auto command = supervisor.spawn_java(request->workspace);
  if (!command) return not_started(command.error());
  // Spawned from this thread, which lives until the engine has ended.
  command->die_with_parent = true;
  auto engine = os.spawn->spawn(*command);
  if (!engine) return not_started(engine.error());
  write_engine_status(*os.paths, kStarted, "", parent_pid);

  const uint32_t engine_pid = (*engine)->pid();
  // Opened while the engine is an unreaped child of ours, so it names the engine for sure.
  auto engine_watch = os.proc->watch(engine_pid);
  auto life = std::make_shared<EngineLife>();
  if (engine_watch) {
    start_thread([&proc = *os.proc, parent_pid, engine_pid, life] {
      orphan_guard(proc, parent_pid, engine_pid, life);
    }).detach();
    engine_watch->wait_gone(std::nullopt);
  }
  {
    std::lock_guard lock(life->mu);
    life->reaped = true;
  }
  auto ended = (*engine)->wait(std::nullopt);
  int code = ended.ok() && ended->has_value() ? (*ended)->shell_code() : kExitWaitFailed;
  if (provisioning.joinable()) provisioning.join();
  return code;
}

EntryOutcome elevated_entry(const HelperServices& services, const std::vector<std::string>& args) {
  std::optional<fs::path> request;
  if (args.size() >= 3 && args[1] == kPromptSwitch) {
    request = fs::path(args[2]);
  } else if (args.size() >= 2 && args[1] == kTaskSwitch) {
    auto dir = engine_dir(*services.os.paths);
    // Without a private exchange folder there is no request to read, and nobody to answer.
    request = dir ? *dir / kTaskRequestFile : fs::path();
  }
  if (!request) return {};
  // No log facility: lines of the operations the helper calls are dropped.
  log::Options quiet;
  quiet.to_stdout = false;
  log::init(quiet);
  return {true, elevated_helper_main(services, *request)};
}

}  // namespace norvu_lib::elevated
