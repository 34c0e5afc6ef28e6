// The Codex agent helpers: status, install, login and logout. Every answer is worked out anew from
// child processes, the credentials file and the program's environment object.
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "assist/assist.h"
#include "assist/children.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "platform/os.h"

namespace norvu_lib::assist {

namespace {

namespace fs = std::filesystem;

// The credentials file holds tokens: it is read for two values and never logged.
constexpr std::uintmax_t kAuthFileCap = 4 * 1024 * 1024;

struct CliProbe {
  bool installed = false;
  std::string version;
};

CliProbe codex_cli_version(const CodexSetup& setup) {
  ChildRun run;
  run.program = "codex";
  run.args = {"--version"};
  run.timeout = setup.probe_timeout;
  auto r = run_child(setup.os, run);
  if (!r || r->timed_out || r->wait_error || r->status.shell_code() != 0) return {};
  return {true, std::string(trim_white_space(lossy_utf8(r->out)))};
}

bool command_succeeds(const CodexSetup& setup, const std::string& tool) {
  ChildRun run;
  run.program = tool;
  run.args = {"--version"};
  run.timeout = setup.probe_timeout;
  auto r = run_child(setup.os, run);
  return r && !r->timed_out && !r->wait_error && r->status.shell_code() == 0;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

struct AuthSummary {
  bool logged_in = false;
  std::string account_id;
};

AuthSummary read_codex_auth(const fs::path& path) {
  auto read = read_file(path, kAuthFileCap);
  if (!read) return {};
  const std::string& bytes = *read;
  if (!valid_utf8(bytes)) return {};
  auto parsed = parse_json(bytes);
  if (!parsed) return {};
  const InputJson& doc = *parsed;
  auto member = [&](const char* key) -> const InputJson* {
    if (!doc.is_object()) return nullptr;
    auto tokens = doc.find("tokens");
    if (tokens == doc.end() || !tokens->is_object()) return nullptr;
    auto v = tokens->find(key);
    return v == tokens->end() ? nullptr : &*v;
  };
  AuthSummary out;
  const InputJson* token = member("access_token");
  out.logged_in = token && token->is_string() && !token->get_ref<const std::string&>().empty();
  const InputJson* account = member("account_id");
  if (account && account->is_string()) out.account_id = account->get<std::string>();
  return out;
}

// Puts an absolute folder in front of the program's PATH unless it is already one of its
// entries. An empty or relative entry would make every later child look in whatever folder it
// runs in, so none is ever written.
void prepend_to_path(platform::Environment& env, const fs::path& dir) {
  if (!dir.is_absolute()) return;
  const std::string current = env.get("PATH").value_or("");
  for (std::string_view entry : split(current, ':')) {
    if (entry == dir.string()) return;
  }
  env.set("PATH", current.empty() ? dir.string() : dir.string() + ":" + current);
}

// npm's global installs go under the user's home: the system prefix is not writable for them.
std::optional<fs::path> npm_prefix(const CodexSetup& setup) {
  auto home = setup.home();
  if (!home || !home->is_absolute()) return std::nullopt;
  return *home / ".local";
}

Status install_nodejs_with_winget(const CodexSetup& setup) {
  ChildRun run;
  run.program = "winget";
  run.args = {"install",
              "-e",
              "--id",
              "OpenJS.NodeJS.LTS",
              "--accept-package-agreements",
              "--accept-source-agreements"};
  run.timeout = setup.install_timeout;
  auto r = run_child(setup.os, run);
  if (auto why = incomplete_run(r, run.timeout)) {
    return make_error(fmt::format("winget 실행 실패: {}", *why));
  }
  if (r->status.shell_code() != 0) {
    return make_error(fmt::format("Node.js 자동 설치 실패: {}{}",
                                  first_code_points(lossy_utf8(r->out), 200),
                                  first_code_points(lossy_utf8(r->err), 200)));
  }
  if (entry_exists(setup.node_install_dir)) prepend_to_path(*setup.os.env, setup.node_install_dir);
  return {};
}

// A private folder for one login's status files.
Result<fs::path> private_folder(const CodexSetup& setup) {
  auto base = setup.temp_dir();
  if (!base) return make_error("no private temporary folder");
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t raw[8];
    if (auto st = setup.os.random->fill(raw, sizeof raw); !st) return make_error(st.error());
    std::string name = "codex-login-";
    for (uint8_t b : raw) name += fmt::format("{:02x}", b);
    fs::path dir = *base / name;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      if (auto st = make_private_dir(dir); !st) return make_error(st.error());
      return dir;
    }
    if (ec) return make_error(ec.message());
  }
  return make_error("cannot make a private folder");
}

std::optional<int> read_status_file(const fs::path& file) {
  std::ifstream in(file);
  int code = 0;
  if (in >> code) return code;
  return std::nullopt;
}

// The login's own exit code, or none when the login never ran or was ended before it finished.
// The terminal emulator may return at once (one server process runs every window) or only when
// its window closes, and it may not pass the command's exit code on; so the login's shell writes
// its process id when it starts and its command's exit code when it ends.
struct LoginRun {
  std::optional<int> code;
  std::optional<std::string> start_error;
};

LoginRun run_login_in_terminal(const CodexSetup& setup, const std::string& codex) {
  auto dir = private_folder(setup);
  if (!dir) return {std::nullopt, dir.error()};
  struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove{*dir};
  const fs::path pid_file = *dir / "pid";
  const fs::path status_file = *dir / "status";
  const char* script =
      "echo $$ >\"$2/pid.tmp\" && mv \"$2/pid.tmp\" \"$2/pid\"; "
      "\"$1\" login; "
      "echo $? >\"$2/status.tmp\" && mv \"$2/status.tmp\" \"$2/status\"";
  ChildRun run;
  run.program = setup.terminal;
  run.args = {"-e", "sh", "-c", script, "sh", codex, dir->string()};
  run.capture_out = false;
  run.capture_err = false;
  run.timeout = setup.login_timeout;
  const auto began = std::chrono::steady_clock::now();
  auto r = run_child(setup.os, run);
  if (!r) return {std::nullopt, r.error()};
  if (r->wait_error) return {std::nullopt, *r->wait_error};
  if (auto code = read_status_file(status_file)) return {code, std::nullopt};
  if (r->timed_out) return {};

  // The terminal has returned; the login may still run in a window it handed to its server.
  const auto deadline = began + setup.login_timeout;
  const auto grace_end = std::chrono::steady_clock::now() + setup.login_start_grace;
  std::optional<uint32_t> shell_pid;
  for (;;) {
    if (auto code = read_status_file(status_file)) return {code, std::nullopt};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    if (!shell_pid) {
      std::ifstream in(pid_file);
      uint32_t pid = 0;
      if (in >> pid && pid > 1) shell_pid = pid;
    }
    if (shell_pid) {
      if (!setup.os.proc->alive(*shell_pid)) {
        // Ended: by its last step (look once more) or by the window being closed.
        auto code = read_status_file(status_file);
        return {code, std::nullopt};
      }
    } else if (now >= grace_end) {
      if (r->status.shell_code() != 0) {
        return {std::nullopt, fmt::format("{} ended with {}", setup.terminal, r->status.text())};
      }
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::atomic<bool> g_installing{false};

}  // namespace

CodexSetup program_codex_setup(const platform::OsServices& os) {
  CodexSetup s;
  s.os = os;
  platform::Paths* paths = os.paths;
  s.home = [paths] { return paths->profile_dir(); };
  s.node_install_dir = "/opt/nodejs/bin";
  s.temp_dir = [paths] { return paths->user_temp_dir(); };
  return s;
}

std::optional<fs::path> codex_auth_path(const CodexSetup& setup) {
  auto home = setup.home();
  if (!home || !home->is_absolute()) return std::nullopt;
  return *home / ".codex" / "auth.json";
}

Json codex_status_with(const CodexSetup& setup) {
  const CliProbe cli = codex_cli_version(setup);
  const auto path = codex_auth_path(setup);
  AuthSummary auth;
  if (path && entry_exists(*path)) auth = read_codex_auth(*path);
  Json out = Json::object();
  out["cli_installed"] = cli.installed;
  out["cli_version"] = cli.version;
  out["logged_in"] = auth.logged_in;
  out["account_id"] = auth.account_id;
  out["auth_path"] = path ? lossy_utf8(path->string()) : std::string();
  return out;
}

Result<std::string> codex_logout_with(const CodexSetup& setup) {
  const auto path = codex_auth_path(setup);
  // Without a home there is no credentials file of this user to delete; a relative path would
  // name a file in whatever folder the program runs in.
  if (!path) return make_error("홈 폴더를 찾을 수 없어 auth.json 위치를 알 수 없습니다");
  if (!entry_exists(*path)) return std::string("이미 로그아웃 상태");
  std::error_code ec;
  // A file only, as its owner writes it: an (empty) folder in its place is not removed.
  if (fs::is_directory(*path, ec)) {
    return make_error(fmt::format("auth.json 삭제 실패: {}", errno_text(EISDIR)));
  }
  fs::remove(*path, ec);
  if (ec) return make_error(fmt::format("auth.json 삭제 실패: {}", ec.message()));
  return std::string("로그아웃 완료");
}

Result<std::string> codex_login_with(const CodexSetup& setup) {
  if (!codex_cli_version(setup).installed) return make_error("Codex CLI가 설치되지 않았습니다");
  // The login runs in a terminal whose own shell may set another PATH: it is handed the CLI
  // this program found.
  auto codex = find_program(setup.os, "codex");
  if (!codex) return make_error("Codex CLI가 설치되지 않았습니다");
  LoginRun login = run_login_in_terminal(setup, *codex);
  if (login.start_error) return make_error(fmt::format("login 실행 실패: {}", *login.start_error));
  if (!login.code || *login.code != 0) return make_error("로그인이 취소되었거나 실패했습니다");
  const auto path = codex_auth_path(setup);
  if (!path || !entry_exists(*path)) {
    return make_error("로그인은 완료됐지만 auth.json이 생성되지 않았습니다");
  }
  const AuthSummary auth = read_codex_auth(*path);
  if (!auth.logged_in) return make_error("로그인은 완료됐지만 auth.json에 로그인 토큰이 없습니다");
  return fmt::format("로그인 완료: {}", auth.account_id);
}

Result<std::string> codex_install_with(const CodexSetup& setup) {
  // Two global npm installs at once can leave a broken package tree.
  if (g_installing.exchange(true)) return make_error("Codex 설치가 이미 진행 중입니다");
  struct Release {
    ~Release() { g_installing = false; }
  } release;

  const CliProbe before = codex_cli_version(setup);
  if (before.installed) return fmt::format("이미 설치됨: {}", before.version);
  if (!command_succeeds(setup, "npm")) {
    if (auto st = install_nodejs_with_winget(setup); !st) return make_error(st.error());
  }
  const auto prefix = npm_prefix(setup);
  ChildRun run;
  run.program = "npm";
  run.args = {"install", "-g", "@openai/codex"};
  run.timeout = setup.install_timeout;
  if (prefix) run.extra_env["npm_config_prefix"] = prefix->string();
  auto r = run_child(setup.os, run);
  if (auto why = incomplete_run(r, run.timeout)) {
    return make_error(fmt::format("npm 실행 실패: {}", *why));
  }
  if (r->status.shell_code() != 0) {
    return make_error(
        fmt::format("Codex 설치 실패: {}", first_code_points(lossy_utf8(r->err), 200)));
  }
  if (prefix) prepend_to_path(*setup.os.env, *prefix / "bin");
  const CliProbe after = codex_cli_version(setup);
  if (!after.installed) {
    return make_error("설치는 완료됐지만 Codex CLI를 실행할 수 없습니다");
  }
  return fmt::format("설치 완료: {}", after.version);
}

Result<Json> codex_status(App& app) {
  return codex_status_with(program_codex_setup(app.os()));
}

namespace {
Result<Json> as_json(Result<std::string> r) {
  if (!r) return make_error(r.error());
  return Json(std::move(r).value());
}
}  // namespace

Result<Json> codex_install(App& app) {
  return as_json(codex_install_with(program_codex_setup(app.os())));
}
Result<Json> codex_login(App& app) {
  return as_json(codex_login_with(program_codex_setup(app.os())));
}
Result<Json> codex_logout(App& app) {
  return as_json(codex_logout_with(program_codex_setup(app.os())));
}

}  // namespace norvu_lib::assist
