// The engine's process description: program, arguments, working folder, environment and the
// log file that takes its output.
#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "common/log.h"
#include "common/utf8.h"
#include "engine/supervisor.h"
#include "platform/resources_layout.h"

namespace norvu_lib::sidecar {

namespace fs = std::filesystem;

namespace {

// Existence as the engine start means it: the path's metadata can be read, whatever it is.
bool exists_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The engine's files live under the real home captured at start: the tool environment points HOME
// at the workspace for the engine's tools, which must not move the engine's own data folder. With
// no home there is no folder of ours to use: a shared, predictable one such as /tmp would let
// another user plant the engine's log or crash files.
Result<fs::path> data_dir(platform::Paths& paths) {
  auto home = paths.profile_dir();
  if (!home) return make_error("Cannot find home directory");
  fs::path data = *home / ".norvu" / "data";
  std::error_code ec;
  fs::create_directories(data, ec);
  return data;
}

}  // namespace

Result<platform::ProcessSpec> Supervisor::spawn_java(const std::string& workspace) {
  auto locate = [&]() {
    return config_.resources ? config_.resources() : platform::resources_dir(paths_);
  };
  auto res = locate();
  if (!res) return make_error(res.error());
  fs::path java = *res / layout::kJavaExecutable;
  fs::path jar = *res / layout::kEngineFile;
  if (!exists_follow(java))
    return make_error(fmt::format("Java executable not found at {}", java.string()));
  if (!exists_follow(jar)) return make_error(fmt::format("core.bin not found at {}", jar.string()));
  log::stderr_line(fmt::format("[SIDECAR] java={} exists={}", java.string(), true));
  log::stderr_line(fmt::format("[SIDECAR] jar={} exists={}", jar.string(), true));
  log::stderr_line(fmt::format("[SIDECAR] port={}", port()));

  platform::ProcessSpec spec;
  spec.program = java;
  std::error_code ec;
  if (fs::is_directory(workspace, ec)) spec.cwd = fs::path(workspace);

  auto data_folder = data_dir(paths_);
  if (!data_folder) return make_error(data_folder.error());
  fs::path data = *data_folder;
  std::string error_file = fmt::format("-XX:ErrorFile={}", (data / "hs_err_pid%p.log").string());
  if (!valid_utf8(jar.string())) return make_error("Invalid JAR path");
  spec.args = {"-XX:TieredStopAtLevel=1",
               "-XX:+UseSerialGC",
               "-Xms256m",
               "-XX:+ExitOnOutOfMemoryError",
               error_file,
               "-jar",
               jar.string()};

  // The only child that gets the tool layer (the workspace as HOME): the engine and its tools.
  spec.env = env_.tool_snapshot();
  auto exe = paths_.own_executable();
  spec.env["NORVU_PORT"] = std::to_string(port());
  spec.env["NORVU_WORKSPACE"] = workspace;
  spec.env["NORVU_DESKTOP"] = "true";
  spec.env["NORVU_EXE"] = exe ? exe->string() : std::string();
  spec.env["NORVU_LAUNCH_SECRET"] = launch_secret();
  spec.env["NORVU_PLUGINS_DIR"] = (*res / "plugins").string();

  // Both streams share one open file (one offset), so the engine's stdout and stderr interleave
  // in the order written.
  fs::path log_file = data / "norvu-server.log";
  // An empty log is reused, not moved aside: on a full disk an engine writes nothing, and moving
  // its empty log over the previous one would lose the last log that says anything.
  if (struct stat st{}; ::stat(log_file.c_str(), &st) == 0 && st.st_size > 0) {
    fs::rename(log_file, data / "norvu-server.prev.log", ec);
  }
  spec.in = platform::StdStream::inherit();
  if (auto out = FileHandle::create_truncate(log_file); !out) {
    log::warn(log::kSidecar,
              "Sidecar log {} cannot be opened ({}); the engine's output is discarded",
              log_file.string(), out.error());
    spec.out = platform::StdStream::null();
    spec.err = platform::StdStream::null();
  } else if (auto second = out->duplicate()) {
    spec.out = platform::StdStream::file(std::make_shared<FileHandle>(std::move(*out)));
    spec.err = platform::StdStream::file(std::make_shared<FileHandle>(std::move(*second)));
    log::info(log::kSidecar, "Sidecar log: {}", log_file.string());
  } else {
    spec.out = platform::StdStream::file(std::make_shared<FileHandle>(std::move(*out)));
    spec.err = platform::StdStream::null();
    log::info(log::kSidecar, "Sidecar stdout only (stderr clone fail): {}", log_file.string());
  }

  res = locate();
  if (!res) return make_error(res.error());
  std::vector<ShellRoot> roots{{*res / layout::kGitRoot, "Bundled"}};
  roots.insert(roots.end(), config_.system_shell_roots.begin(), config_.system_shell_roots.end());
  std::optional<std::pair<fs::path, std::string>> shell;
  for (const char* name : {"bash", "sh"}) {
    for (const auto& row : roots) {
      for (const char* sub : {"bin", "usr/bin"}) {
        fs::path candidate = row.root / sub / name;
        if (!shell && exists_follow(candidate)) shell = {candidate, row.label};
      }
    }
  }
  if (shell) {
    log::info(log::kSidecar, "[SIDECAR] {} shell found: {}", shell->second, shell->first.string());
    spec.env["NORVU_SHELL_EXECUTABLE"] = shell->first.string();
    log::info(log::kSidecar, "[SIDECAR] NORVU_SHELL_EXECUTABLE={}", shell->first.string());
  } else {
    log::warn(log::kSidecar, "[SIDECAR] No bash found — CommandExecutor will search at runtime");
  }

  fs::path python = *res / layout::kPython;
  if (exists_follow(python)) {
    // An empty PATH entry would mean "the current folder" (the workspace): never write one.
    auto path = env_.get("PATH").value_or("");
    spec.env["PATH"] = path.empty() ? python.string() : python.string() + ":" + path;
    log::info(log::kSidecar, "Python embeddable bundled: {}", python.string());
  }
  return spec;
}

}  // namespace norvu_lib::sidecar
