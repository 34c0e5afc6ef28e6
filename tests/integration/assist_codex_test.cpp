// The Codex helpers with fake codex, npm, winget and terminal programs on a private PATH, in a
// private home. Each fake appends its name and arguments to a log, so a test sees what ran.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assist/assist.h"
#include "assist_fixture.h"
#include "tool_env/tool_env.h"

namespace {

namespace fs = std::filesystem;
namespace assist = norvu_lib::assist;
using norvu_lib::Json;
using namespace std::chrono_literals;

class Codex : public norvu_test::AssistHome {
 protected:
  void SetUp() override {
    AssistHome::SetUp();
    setup_ = assist::program_codex_setup(home_dir_.services());
    setup_.node_install_dir = scratch_.path() / "nodejs" / "bin";
    // Far more than a loaded machine needs to start the login's shell; no test waits it out.
    setup_.login_start_grace = 30s;
    log_ = scratch_.path() / "ran.log";
  }
  // A fake program that logs its run, then runs body.
  void fake(const std::string& name, const std::string& body) const {
    script(name, "echo \"" + name + " $*\" >>\"" + log_.string() + "\"\n" + body);
  }
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    std::string all = norvu_test::read_file(log_);
    std::size_t start = 0;
    while (start < all.size()) {
      auto end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      start = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }
  fs::path auth() const { return home_ / ".codex" / "auth.json"; }
  // The installed CLI as npm would leave it under its prefix.
  std::string npm_installs_codex() const {
    return "mkdir -p \"$npm_config_prefix/bin\"\n"
           "printf '#!/bin/bash\\necho codex-cli 0.9.0\\n' >\"$npm_config_prefix/bin/codex\"\n"
           "chmod +x \"$npm_config_prefix/bin/codex\"\n";
  }

  assist::CodexSetup setup_;
  fs::path log_;
};

TEST_F(Codex, StatusFromTheProbeAndTheCredentialsFile) {
  struct Case {
    const char* name;
    const char* codex;  // nullptr: no CLI
    std::optional<std::string> auth;
    bool folder = false;
    bool installed;
    const char* version;
    bool logged_in;
    const char* account;
  };
  const Case cases[] = {
      {"nothing", nullptr, std::nullopt, false, false, "", false, ""},
      {"logged in", "echo ' codex-cli 1.2.3 '",
       R"({"tokens":{"access_token":"x","account_id":"acc"}})", false, true, "codex-cli 1.2.3",
       true, "acc"},
      {"empty version", "exit 0", R"({"tokens":{"access_token":"","account_id":"acc"}})", false,
       true, "", false, "acc"},
      {"probe fails", "echo 1.0; exit 3", R"({"tokens":{"access_token":5,"account_id":7}})", false,
       false, "", false, ""},
      {"no token", nullptr, R"({"tokens":{"account_id":"a2"}})", false, false, "", false, "a2"},
      {"tokens not an object", nullptr, R"({"tokens":"x"})", false, false, "", false, ""},
      {"not JSON", nullptr, "{tokens", false, false, "", false, ""},
      {"not UTF-8", nullptr, "{\"tokens\":{\"access_token\":\"\xff\"}}", false, false, "", false,
       ""},
      {"a folder", nullptr, std::nullopt, true, false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "codex");
    fs::remove_all(home_ / ".codex");
    if (c.codex) fake("codex", c.codex);
    if (c.auth) write(auth(), *c.auth);
    if (c.folder) fs::create_directories(auth());
    Json expected = Json::object();
    expected["cli_installed"] = c.installed;
    expected["cli_version"] = c.version;
    expected["logged_in"] = c.logged_in;
    expected["account_id"] = c.account;
    expected["auth_path"] = auth().string();
    EXPECT_EQ(assist::codex_status_with(setup_).dump(), expected.dump());
  }
}

TEST_F(Codex, LogoutDeletesOnlyTheUsersCredentials) {
  EXPECT_EQ(*assist::codex_logout_with(setup_), "이미 로그아웃 상태");
  write(auth(), "{}");
  EXPECT_EQ(*assist::codex_logout_with(setup_), "로그아웃 완료");
  EXPECT_FALSE(fs::exists(auth()));
  fs::create_directories(auth());
  auto folder = assist::codex_logout_with(setup_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().rfind("auth.json 삭제 실패: ", 0), 0u) << folder.error();
  EXPECT_TRUE(fs::is_directory(auth()));

  // No home: nothing relative to the current folder is touched, and the status names no path.
  const fs::path cwd = scratch_.path() / "cwd";
  write(cwd / ".codex" / "auth.json", R"({"tokens":{"access_token":"x"}})");
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  auto homeless = setup_;
  homeless.home = [] { return std::optional<fs::path>(); };
  auto r = assist::codex_logout_with(homeless);
  Json status = assist::codex_status_with(homeless);
  fs::current_path(before);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "홈 폴더를 찾을 수 없어 auth.json 위치를 알 수 없습니다");
  EXPECT_TRUE(fs::exists(cwd / ".codex" / "auth.json"));
  EXPECT_EQ(status["auth_path"], "");
  EXPECT_EQ(status["logged_in"], false);
}

TEST_F(Codex, InstallWithNpmAndTheNewPathEntry) {
  fake("npm", "[ \"$1\" = --version ] && { echo 10.0.0; exit 0; }\n" + npm_installs_codex());
  fake("winget", "exit 0");
  auto r = assist::codex_install_with(setup_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "설치 완료: codex-cli 0.9.0");
  EXPECT_EQ(ran(), (std::vector<std::string>{"npm --version", "npm install -g @openai/codex"}));
  // The re-probe found the CLI only through the entry added to the children's PATH.
  const std::string path = home_dir_.services().env->get("PATH").value_or("");
  EXPECT_EQ(path, (home_ / ".local" / "bin").string() + ":" + bin_.string());
  // Installed now: answered at once, nothing else runs, the PATH is not extended twice.
  fs::remove(log_);
  EXPECT_EQ(*assist::codex_install_with(setup_), "이미 설치됨: codex-cli 0.9.0");
  EXPECT_TRUE(ran().empty());
  EXPECT_EQ(home_dir_.services().env->get("PATH").value_or(""), path);
}

TEST_F(Codex, InstallWithoutAnAbsoluteHomeAddsNoPathEntry) {
  // npm says where it was told to install; the CLI never appears.
  fake("npm", "[ \"$1\" = --version ] && exit 0\necho \"prefix=${npm_config_prefix-unset}\" >>'" +
                  log_.string() + "'");
  const struct {
    const char* name;
    std::optional<fs::path> home;
  } rows[] = {{"no home", std::nullopt}, {"a relative home", fs::path("relative/home")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(log_);
    auto setup = setup_;
    setup.home = [home = row.home] { return home; };
    EXPECT_EQ(assist::codex_install_with(setup).error(),
              "설치는 완료됐지만 Codex CLI를 실행할 수 없습니다");
    EXPECT_EQ(ran(), (std::vector<std::string>{"npm --version", "npm install -g @openai/codex",
                                               "prefix=unset"}));
    EXPECT_EQ(home_dir_.services().env->get("PATH").value_or(""), bin_.string());
  }
}

TEST_F(Codex, InstallWithOnlyWingetPutsNodesFolderFirst) {
  const fs::path node_bin = setup_.node_install_dir;
  fake("winget",
       "mkdir -p '" + node_bin.string() + "'\n" + "printf '#!/bin/bash\\necho \"npm $*\" >>" +
           log_.string() + "\\n[ \"$1\" = --version ] && exit 0\\n" +
           "mkdir -p \"$npm_config_prefix/bin\"\\n"
           "printf \"#!/bin/bash\\\\necho 0.9.1\\\\n\" >\"$npm_config_prefix/bin/codex\"\\n"
           "chmod +x \"$npm_config_prefix/bin/codex\"\\n' >'" +
           (node_bin / "npm").string() + "'\nchmod +x '" + (node_bin / "npm").string() + "'\n");
  auto r = assist::codex_install_with(setup_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "설치 완료: 0.9.1");
  EXPECT_EQ(ran(), (std::vector<std::string>{
                       "winget install -e --id OpenJS.NodeJS.LTS --accept-package-agreements "
                       "--accept-source-agreements",
                       "npm install -g @openai/codex"}));
  EXPECT_EQ(home_dir_.services().env->get("PATH").value_or(""),
            (home_ / ".local" / "bin").string() + ":" + node_bin.string() + ":" + bin_.string());
}

TEST_F(Codex, InstallFailuresGiveTheirTexts) {
  // Neither npm nor winget.
  auto r = assist::codex_install_with(setup_);
  EXPECT_EQ(r.error(), "winget 실행 실패: No such file or directory");

  // winget fails with long outputs: 200 code points of each, Korean counted one each.
  std::string long_out, long_err;
  for (int i = 0; i < 300; ++i) long_out += "가";
  for (int i = 0; i < 300; ++i) long_err += "e";
  fake("winget", "printf '%s' '" + long_out + "'\nprintf '%s' '" + long_err + "' >&2\nexit 1");
  std::string cut_out;
  for (int i = 0; i < 200; ++i) cut_out += "가";
  EXPECT_EQ(assist::codex_install_with(setup_).error(),
            "Node.js 자동 설치 실패: " + cut_out + std::string(200, 'e'));

  // winget succeeds but leaves no Node folder: PATH unchanged, npm still tried (and missing).
  fake("winget", "exit 0");
  EXPECT_EQ(assist::codex_install_with(setup_).error(), "npm 실행 실패: No such file or directory");
  EXPECT_EQ(home_dir_.services().env->get("PATH").value_or(""), bin_.string());

  // npm fails: its standard error, cut to 200.
  fake("npm",
       "[ \"$1\" = --version ] && exit 0\necho out\nprintf '%s' '" + long_err + "' >&2\nexit 1");
  EXPECT_EQ(assist::codex_install_with(setup_).error(),
            "Codex 설치 실패: " + std::string(200, 'e'));

  // npm succeeds but the CLI still does not run: a failure, not "설치 완료: ".
  fake("npm", "exit 0");
  EXPECT_EQ(assist::codex_install_with(setup_).error(),
            "설치는 완료됐지만 Codex CLI를 실행할 수 없습니다");
}

TEST_F(Codex, OneInstallAtATime) {
  const fs::path go = scratch_.path() / "go";
  fake("npm", "[ \"$1\" = --version ] && exit 0\nwhile [ ! -e '" + go.string() +
                  "' ]; do sleep 0.05; done\n" + npm_installs_codex());
  std::optional<norvu_lib::Result<std::string>> first;
  std::thread t([&] { first.emplace(assist::codex_install_with(setup_)); });
  ASSERT_TRUE(norvu_test::poll_until([&] { return ran().size() == 2; },
                                     10s));  // the first install's npm runs
  auto second = assist::codex_install_with(setup_);
  write(go, "");
  t.join();
  EXPECT_EQ(second.error(), "Codex 설치가 이미 진행 중입니다");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ok() ? **first : "failed: " + first->error(), "설치 완료: codex-cli 0.9.0");
}

TEST_F(Codex, AHungChildIsEndedWithEverythingItStarted) {
  setup_.probe_timeout = 1s;
  setup_.install_timeout = 1s;
  const fs::path helper = scratch_.path() / "helper.pid";
  // Each hung program leaves a helper behind in its group, holding its outputs open.
  const std::string hang = "sleep 600 &\necho $! >'" + helper.string() + "'\nsleep 600";

  fake("codex", hang);
  const auto began = std::chrono::steady_clock::now();
  const Json status = assist::codex_status_with(setup_);
  EXPECT_EQ(status["cli_installed"], false);
  EXPECT_EQ(status["cli_version"], "");

  fake("npm", "[ \"$1\" = --version ] && exit 0\n" + hang);
  EXPECT_EQ(assist::codex_install_with(setup_).error(),
            "npm 실행 실패: timed out after 1s and was ended");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  const pid_t pid = std::stoi(norvu_test::read_file(helper));
  EXPECT_TRUE(norvu_test::poll_until([&] { return !norvu_test::process_alive(pid); }, 5s))
      << "the helper of the hung install still runs";
}

TEST_F(Codex, LoginThroughATerminal) {
  // The terminal runs its -e command and returns when it ends, as xterm does.
  fake("x-terminal-emulator", "[ \"$1\" = -e ] || exit 2\nshift\n\"$@\"");
  struct Case {
    const char* name;
    std::string login;  // what `codex login` does
    std::string expected;
    bool ok;
  };
  const std::string writes_auth =
      "mkdir -p \"$HOME/.codex\"\n"
      "echo '{\"tokens\":{\"access_token\":\"t\",\"account_id\":\"acc\"}}' "
      ">\"$HOME/.codex/auth.json\"";
  const Case cases[] = {
      {"success", writes_auth, "로그인 완료: acc", true},
      {"cancelled", "exit 1", "로그인이 취소되었거나 실패했습니다", false},
      {"no auth.json", "exit 0", "로그인은 완료됐지만 auth.json이 생성되지 않았습니다", false},
      {"no token", "mkdir -p \"$HOME/.codex\"; echo '{\"tokens\":{}}' >\"$HOME/.codex/auth.json\"",
       "로그인은 완료됐지만 auth.json에 로그인 토큰이 없습니다", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".codex");
    fake("codex", "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\n" + c.login);
    auto r = assist::codex_login_with(setup_);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.expected);
    EXPECT_EQ(r.ok(), c.ok);
  }
}

// With the tool environment set up (the workspace as the engine's tools' home), the login still
// writes its credentials to the user's home, where the status looks for them; npm and the terminal
// run there too.
TEST_F(Codex, TheWorkspaceIsNotTheHomeOfCodexNpmOrTheTerminal) {
  const fs::path workspace = scratch_.path() / "workspace";
  const fs::path resources = scratch_.path() / "resources";
  fs::create_directories(workspace);
  fs::create_directories(resources);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(norvu_lib::tool_env::setup_shell_env_in(*home_dir_.services().env, resources,
                                                      workspace.string())
                  .ok());
  (void)testing::internal::GetCapturedStderr();
  fake("x-terminal-emulator", "echo \"terminal HOME=$HOME\" >>\"" + log_.string() +
                                  "\"\n[ \"$1\" = -e ] || exit 2\nshift\n\"$@\"");
  fake("codex",
       "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\n"
       "mkdir -p \"$HOME/.codex\"\n"
       "echo '{\"tokens\":{\"access_token\":\"t\",\"account_id\":\"acc\"}}' "
       ">\"$HOME/.codex/auth.json\"");
  auto r = assist::codex_login_with(setup_);
  EXPECT_EQ(r.ok() ? *r : r.error(), "로그인 완료: acc");
  EXPECT_EQ(assist::codex_status_with(setup_)["logged_in"], true);
  EXPECT_FALSE(fs::exists(workspace / ".codex"));

  fs::remove_all(home_ / ".codex");
  fake("codex", "echo \"codex HOME=$HOME\" >>\"" + log_.string() + "\"; exit 1");
  fake("npm", "echo \"npm HOME=$HOME\" >>\"" + log_.string() + "\"; exit 1");
  (void)assist::codex_install_with(setup_);
  for (const auto& line : ran()) {
    if (line.find("HOME=") == std::string::npos) continue;
    EXPECT_NE(line.find("HOME=" + home_.string()), std::string::npos) << line;
  }
  EXPECT_NE(norvu_test::read_file(log_).find("npm HOME=" + home_.string()), std::string::npos);
  EXPECT_NE(norvu_test::read_file(log_).find("terminal HOME=" + home_.string()), std::string::npos);
}

TEST_F(Codex, LoginThroughATerminalThatReturnsAtOnce) {
  // One server process runs every window: the launcher returns before the command has ended.
  fake("x-terminal-emulator", "shift\nsetsid \"$@\" >/dev/null 2>&1 </dev/null &\nexit 0");
  fake("codex",
       "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\nsleep 1\n"
       "mkdir -p \"$HOME/.codex\"\n"
       "echo '{\"tokens\":{\"access_token\":\"t\",\"account_id\":\"acc2\"}}' "
       ">\"$HOME/.codex/auth.json\"");
  EXPECT_EQ(*assist::codex_login_with(setup_), "로그인 완료: acc2");

  // The window is closed in the middle of the login: cancelled, not a wait until the time-out.
  fs::remove_all(home_ / ".codex");
  fake("codex", "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\nkill -HUP $PPID\nsleep 30");
  const auto began = norvu_test::Clock::now();
  auto r = assist::codex_login_with(setup_);
  EXPECT_EQ(r.error(), "로그인이 취소되었거나 실패했습니다");
  EXPECT_LT(norvu_test::Clock::now() - began, 10s);
}

TEST_F(Codex, LoginWithoutTheCliOrATerminal) {
  EXPECT_EQ(assist::codex_login_with(setup_).error(), "Codex CLI가 설치되지 않았습니다");
  fake("codex", "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\nexit 0");
  EXPECT_EQ(assist::codex_login_with(setup_).error(), "login 실행 실패: No such file or directory");
  EXPECT_EQ(ran(), std::vector<std::string>{"codex --version"});
}

}  // namespace
