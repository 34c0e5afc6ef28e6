/*
 * Builds a private installation of the program for tests of the elevated helper: a copied program,
 * a resources folder with the engine files, a workspace, and a private exchange folder in a
 * temporary home, all tagged with one marker entry. run and run_to_end start the copy through the
 * home's spawn service with the rig's environment. start_launcher makes processes of a given
 * program that stay stopped under ptrace. write_request and write_raw plant back-dated request
 * files, and status reads the helper's answer. The destructor ends the launchers first, then kills
 * everything that carries the marker.
 */
#include "support/elevated_rig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/files.h"
#include "platform/os.h"

namespace norvu_test {

namespace fs = std::filesystem;
namespace el = norvu_lib::elevated;
namespace pf = norvu_lib::platform;

ElevatedRig::ElevatedRig(Options options)
    : app_("norvu-elevated-app"), reports_(home_.root() / "reports") {
  program_ = app_.path() / "norvu";
  resources_ = app_.path() / "resources";
  workspace_ = home_.root() / "workspace";
  control_ = home_.root() / "control.json";
  marker_ = "NORVU_TEST_ELEVATED_RIG=" + home_.root().string();
  std::error_code ec;
  // A hard link fails across file systems, so the error is taken and the program is copied
  // instead.
  fs::create_hard_link(options.program, program_, ec);
  if (ec) fs::copy_file(options.program, program_);
  fs::create_directories(resources_ / "jre-minimal" / "bin");
  fs::create_directories(resources_ / "plugins");
  fs::copy_file(engine_jar(), resources_ / "core.bin");
  if (options.java) fs::create_symlink(engine_java(), resources_ / "jre-minimal" / "bin" / "java");
  if (options.portable_git) {
    fs::create_directories(resources_ / "PortableGit" / "bin");
    fs::create_directories(resources_ / "PortableGit" / "usr" / "bin");
  }
  fs::create_directories(workspace_);
  fs::create_directories(reports_.dir());
  fs::create_directories(exchange());
  fs::permissions(exchange(), fs::perms::owner_all, fs::perm_options::replace);
  // The whole run's /home: the ancestors of the exchange folder are the rig's own.
  fs::permissions(home_.root(), fs::perms::owner_all, fs::perm_options::replace);
  // Writes a default control so the control file exists before any engine can start.
  set_control(EngineControl());
  // Engines this process starts itself (a plain child after an elevated one) report and are
  // marked like the helper's.
  for (const auto& [k, v] : environment()) home_.env().set(k, v);
}

ElevatedRig::~ElevatedRig() {
  // Launchers are this process's traced children: end_launcher kills and reaps them, which the
  // marker sweep alone would not do, since it only signals.
  for (pid_t pid : launchers_) end_launcher(pid);
  kill_processes_with_env(marker_);
}

void ElevatedRig::set_control(const EngineControl& control) const {
  write_control_file(control_, control);
}

std::map<std::string, std::string> ElevatedRig::environment() const {
  auto env = home_.env().snapshot();
  env["NORVU_TEST_ENGINE_CONTROL"] = control_.string();
  env["NORVU_TEST_ENGINE_REPORTS"] = reports_.dir().string();
  auto eq = marker_.find('=');
  // The marker "NAME=value" is split at its first '=', so the map gets NORVU_TEST_ELEVATED_RIG
  // with the home root as its value.
  env[marker_.substr(0, eq)] = marker_.substr(eq + 1);
  return env;
}

std::unique_ptr<pf::Child> ElevatedRig::run(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra) const {
  pf::ProcessSpec spec;
  spec.program = program_;
  spec.args = args;
  spec.env = environment();
  for (const auto& [k, v] : extra) spec.env[k] = v;
  spec.in = pf::StdStream::null();
  auto child = home_.services().spawn->spawn(spec);
  // The spawn service reports failure as an error text; it becomes an exception here.
  if (!child) throw std::runtime_error("cannot start the program: " + child.error());
  return std::move(*child);
}

std::optional<int> ElevatedRig::run_to_end(const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) const {
  auto child = run(args);
  auto ended = child->wait(limit);
  // A failed wait or an empty result (still running at the limit) both kill the child and give
  // nullopt.
  if (!ended.ok() || !ended->has_value()) {
    (void)child->kill();
    return std::nullopt;
  }
  return (*ended)->shell_code();
}

pid_t ElevatedRig::start_launcher(const fs::path& program) {
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  const std::string path = program.string();
  std::vector<std::string> args = {path, "--elevated-sidecar", "/nonexistent"};
  std::vector<std::string> env_text;
  auto env = environment();
  env["XDG_DATA_HOME"] = (home_.root() / "launcher-data").string();
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Traced from the start, the child stops with SIGTRAP as soon as its exec has replaced it by
  // the program: a process of `program` that stays until it is killed.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start a launcher: fork failed");
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Recorded before the checks below, so the destructor still ends this process when one of them
  // throws.
  launchers_.push_back(pid);
  int status = 0;
  // A failed execve ends the child with 127 instead of stopping it, which this check catches.
  if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
    throw std::runtime_error("the launcher did not stop at its start");
  }
  std::error_code ec;
  // The stopped process's executable must be the requested file, compared by identity through
  // /proc.
  if (!fs::equivalent("/proc/" + std::to_string(pid) + "/exe", program, ec) || ec) {
    throw std::runtime_error("the launcher does not run the program");
  }
  return pid;
}

void ElevatedRig::end_launcher(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void ElevatedRig::stop_launcher(pid_t pid) {
  auto it = std::find(launchers_.begin(), launchers_.end(), pid);
  // Unknown pids are ignored. Erasing the pid before ending it keeps the destructor from ending it
  // a second time.
  if (it == launchers_.end()) return;
  launchers_.erase(it);
  end_launcher(pid);
}

el::EngineRequest ElevatedRig::request_from(pid_t launcher) const {
  return {el::kRequestVersion, static_cast<uint32_t>(launcher), workspace_.string(),
          std::string(64, 'c'), false};
}

void ElevatedRig::write_raw(const fs::path& file, const std::string& bytes,
                            std::chrono::seconds age) const {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // The stream was closed by leaving its scope, so no later flush moves the time back to now. An
  // age of 60 s makes the file look a minute old.
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

void ElevatedRig::write_request(const fs::path& file, const el::EngineRequest& request,
                                std::chrono::seconds age) const {
  write_raw(file, *el::request_json(request), age);
}

std::optional<el::EngineStatus> ElevatedRig::status() const {
  // Reads at most kExchangeFileCap bytes; nullopt when the file cannot be read, otherwise whatever
  // parse_engine_status makes of the bytes.
  auto bytes = norvu_lib::read_file(exchange() / el::kStatusFile, el::kExchangeFileCap);
  if (!bytes) return std::nullopt;
  return el::parse_engine_status(*bytes);
}

}  // namespace norvu_test
