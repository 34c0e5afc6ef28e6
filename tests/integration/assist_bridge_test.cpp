// The bridge service with the real local bash, fake node and claude programs and fake start
// scripts, in a private home, on the real port 8237 (held through the tests' port lock).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assist/assist.h"
#include "assist_fixture.h"
#include "commands/dispatcher.h"
#include "engine/sidecar.h"
#include "platform/proc.h"
#include "support/fake_shell.h"
#include "tool_env/tool_env.h"
#include "unit/engine_fakes.h"

namespace {

namespace fs = std::filesystem;
namespace assist = norvu_lib::assist;
using norvu_lib::Json;
using norvu_lib::log::Level;

// The engine's launch secret of these tests' program.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
using norvu_test::Clock;
using namespace std::chrono_literals;

// A listener on the port, as a bridge would be; it accepts and closes.
const char* kListener =
    "import socket,sys\n"
    "s=socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])))\n"
    "s.listen(16)\n"
    "while True:\n"
    "    c,_=s.accept()\n"
    "    c.close()\n";

// The wall-clock time a script wrote with `echo $EPOCHREALTIME`; the epoch when it wrote none.
std::chrono::system_clock::time_point ran_at_time(const fs::path& file) {
  const std::string text = norvu_test::read_file(file);
  const double seconds = text.empty() ? 0.0 : std::stod(text);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

class Bridge : public norvu_test::AssistHome {
 protected:
  void SetUp() override {
    AssistHome::SetUp();
    ASSERT_FALSE(assist::bridge_alive(home_dir_.services()))
        << "something listens on 8237 before the test";
    resources_ = scratch_.path() / "resources";
    source_ = resources_ / "claude-bridge";
    fs::create_directories(source_);
    setup_ = assist::program_bridge_setup(home_dir_.services(), kSecret);
    setup_.resources_dir = [this]() -> norvu_lib::Result<fs::path> { return resources_; };
  }
  void TearDown() override {
    AssistHome::TearDown();
    norvu_test::poll_until([this] { return !assist::bridge_alive(home_dir_.services()); }, 5s);
  }

  // The bridge files; start-bridge.sh gets the given body.
  void bundle(const std::string& start_body) {
    using namespace std::string_literals;
    write(source_ / "bridge.mjs", "// bridge\r\nconsole.log(1);\n\x00\xff end"s);
    write(source_ / "package.json", "{\"name\":\"fake-bridge\"}\n");
    write(source_ / "start-bridge.sh", start_body);
  }
  std::string listener_start() const {
    return "python3 -c \"$(cat <<'PY'\n" + std::string(kListener) +
           "PY\n)\" \"$1\" >/dev/null 2>&1 </dev/null &\necho \"bridge started on $1\"\n";
  }
  fs::path deployed() const { return home_ / ".norvu" / "bridge"; }

  norvu_test::PortLock lock_;
  fs::path resources_, source_;
  assist::BridgeSetup setup_;
};

TEST_F(Bridge, PrerequisitesForEachCombination) {
  struct Case {
    const char* name;
    const char* node;    // body of the fake node; nullptr: none
    const char* claude;  // body of the fake claude; nullptr: none
    bool node_ok, claude_ok;
    const char* node_version;
    const char* claude_version;
    const char* message;
  };
  const Case cases[] = {
      {"neither", nullptr, nullptr, false, false, "", "", "Missing: Node.js, Claude Code CLI"},
      {"node only", "echo v20.1.0", nullptr, true, false, "v20.1.0", "",
       "Missing: Claude Code CLI"},
      {"claude only", nullptr, "echo '1.0.3 (Claude Code)'", false, true, "", "1.0.3 (Claude Code)",
       "Missing: Node.js"},
      {"both, trimmed", "printf '\\u00a0 v22.0.0 \\n\\n'", "printf '\\t2.0.1\\r\\n'", true, true,
       "v22.0.0", "2.0.1", "Node v22.0.0 + Claude Code 2.0.1 — ready"},
      {"a version with exit 1", "echo v20.1.0; exit 1", "echo 1.0.0", false, true, "", "1.0.0",
       "Missing: Node.js"},
      {"only blanks with exit 0", "echo v20.1.0", "printf '  \\n'", true, false, "v20.1.0", "",
       "Missing: Claude Code CLI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "node");
    fs::remove(bin_ / "claude");
    if (c.node) script("node", c.node);
    if (c.claude) script("claude", c.claude);
    Json r = assist::bridge_check_prerequisites_with(setup_);
    Json expected = Json::object();
    expected["node_available"] = c.node_ok;
    expected["node_version"] = c.node_version;
    expected["claude_available"] = c.claude_ok;
    expected["claude_version"] = c.claude_version;
    expected["ready"] = c.node_ok && c.claude_ok;
    expected["message"] = c.message;
    EXPECT_EQ(r.dump(), expected.dump());
  }
  // Node set up through the version manager is found through its script.
  fs::remove(bin_ / "node");
  script("claude", "echo 2.0.0");
  script_at(home_ / ".nvm" / "versions" / "node" / "node", "echo v18.19.0");
  write(home_ / ".nvm" / "nvm.sh", "PATH=\"$HOME/.nvm/versions/node:$PATH\"\n");
  Json r = assist::bridge_check_prerequisites_with(setup_);
  EXPECT_EQ(r["node_version"], "v18.19.0");
  EXPECT_EQ(r["ready"], true);
}

TEST_F(Bridge, LaunchDeploysTheFilesStartsTheBridgeAndStopEndsOnlyItsListener) {
  bundle(listener_start());
  // No package-lock.json: the others are copied and nothing mentions it.
  Json r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r.dump(), R"({"success":true,"port":8237,"message":"Bridge running on port 8237"})");
  for (const char* name : {"bridge.mjs", "package.json", "start-bridge.sh"}) {
    EXPECT_EQ(norvu_test::read_file(deployed() / name), norvu_test::read_file(source_ / name))
        << name;
  }
  EXPECT_FALSE(fs::exists(deployed() / "package-lock.json"));
  EXPECT_NE(fs::status(deployed() / "start-bridge.sh").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  bool logged = false;
  for (const auto& l : logs()) {
    if (l.target == "norvu_lib::bridge" && l.level == Level::Info &&
        l.message == "Bridge launch stdout: bridge started on 8237\n")
      logged = true;
    EXPECT_NE(l.level, Level::Warn) << l.message;  // empty standard error: no warn line
  }
  EXPECT_TRUE(logged);

  // A second launch finds it running and deploys nothing.
  fs::remove_all(deployed());
  r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r.dump(), R"({"success":true,"port":8237,"message":"Bridge already running"})");
  EXPECT_FALSE(fs::exists(deployed()));

  // A client that is only connected to the port is not a listener and stays.
  const fs::path out = scratch_.path() / "client.out";
  norvu_test::Child client({"/usr/bin/python3", "-c",
                            "import socket,time\ns=socket.create_connection(('127.0.0.1',8237))\n"
                            "print('connected',flush=True)\ntime.sleep(600)\n"},
                           norvu_test::build_env({}, {{"PATH", "/usr/bin:/bin"}}), scratch_.path(),
                           out, scratch_.path() / "client.err");
  ASSERT_TRUE(norvu_test::poll_until(
      [&] { return norvu_test::read_file(out).find("connected") != std::string::npos; }, 10s));
  const auto listeners = home_dir_.services().proc->port_listeners(assist::kBridgePort);
  ASSERT_EQ(listeners.size(), 1u);

  Json stopped = assist::bridge_stop_with(setup_);
  EXPECT_EQ(stopped.dump(), R"({"running":false,"port":8237})");
  EXPECT_TRUE(norvu_test::poll_until(
      [&] { return !norvu_test::process_alive(static_cast<pid_t>(listeners[0])); }, 5s));
  EXPECT_TRUE(client.running());
  bool killed_logged = false;
  for (const auto& l : logs()) {
    if (l.message == "Killing bridge PID=" + std::to_string(listeners[0]) + " on port 8237")
      killed_logged = true;
  }
  EXPECT_TRUE(killed_logged);

  // Nothing listening: the stop still answers, not running.
  EXPECT_EQ(assist::bridge_stop_with(setup_).dump(), R"({"running":false,"port":8237})");
}

TEST_F(Bridge, DeployFailuresNameTheirStepAndRunNothingPastIt) {
  // No bridge.mjs: nothing runs, no folder is made.
  write(source_ / "package.json", "{}");
  Json r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"], "Deploy failed: Bridge files not bundled in " + source_.string() +
                              ". Build 에 claude-bridge 번들 필요.");
  EXPECT_FALSE(fs::exists(home_ / ".norvu"));

  // No resources folder.
  auto no_resources = setup_;
  no_resources.resources_dir = []() -> norvu_lib::Result<fs::path> {
    return norvu_lib::make_error("Cannot find exe dir");
  };
  EXPECT_EQ(assist::bridge_launch_with(no_resources)["message"],
            "Deploy failed: Resources dir not found: Cannot find exe dir");

  // The folder cannot be made: mkdir's own error text, untrimmed.
  bundle("exit 0");
  write(home_ / ".norvu", "a file where the folder goes");
  r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r["message"].get<std::string>().rfind("Deploy failed: WSL mkdir failed: mkdir: ", 0),
            0u)
      << r["message"];
  EXPECT_EQ(r["message"].get<std::string>().back(), '\n');
  fs::remove(home_ / ".norvu");

  // A copy that fails: the target is a folder.
  fs::create_directories(deployed() / "package.json");
  r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(
      r["message"].get<std::string>().rfind("Deploy failed: WSL copy package.json failed: ", 0), 0u)
      << r["message"];
  fs::remove_all(deployed());

  // No bash at all: the folder step cannot start, and both probes count as missing.
  fs::remove(bin_ / "bash");
  EXPECT_EQ(assist::bridge_launch_with(setup_)["message"],
            "Deploy failed: WSL mkdir failed: No such file or directory");
  EXPECT_EQ(assist::bridge_check_prerequisites_with(setup_)["message"],
            "Missing: Node.js, Claude Code CLI");
}

TEST_F(Bridge, AFailingStartScriptGivesItsCodeAndBothOutputsAndLogsThem) {
  bundle("echo out-line\necho err-line >&2\nexit 2\n");
  Json r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r.dump(), Json({{"success", false},
                            {"port", 8237},
                            {"message",
                             "Launch failed: start-bridge.sh (WSL) failed (exit 2): "
                             "out-line\nerr-line\n"}})
                          .dump());
  std::vector<std::string> lines;
  for (const auto& l : logs()) {
    if (l.target == "norvu_lib::bridge") {
      lines.push_back((l.level == Level::Warn ? "warn " : "info ") + l.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"info Bridge launch stdout: out-line\n",
                                             "warn Bridge launch stderr: err-line\n"}));
}

// The health check with a clock whose sleeps pass at once: a probe right away and one after each
// 500 ms sleep while fewer than 20 whole seconds have passed.
TEST_F(Bridge, HealthCheckProbesEveryHalfSecondForTwentyWholeSeconds) {
  bundle("printf '\\n' >&2\nexit 0\n");
  norvu_test::FakeClock clock;
  int probes = 0;
  std::vector<long long> at;
  auto setup = setup_;
  setup.clock = &clock;
  setup.alive = [&] {
    // The first probe is the launch's own "already running" question.
    if (probes++ > 0) at.push_back(clock.elapsed_ms.load());
    return false;
  };
  Json r = assist::bridge_launch_with(setup);
  EXPECT_EQ(r["message"], "Health check failed: Bridge not ready after 20s on port 8237");
  ASSERT_EQ(at.size(), 40u);
  EXPECT_EQ(at.front(), 0);
  EXPECT_EQ(at.back(), 19500);
  bool warned = false;
  for (const auto& l : logs()) warned |= l.message == "Bridge launch stderr: \n";
  EXPECT_TRUE(warned);  // a lone line break is still a warn line
}

TEST_F(Bridge, AStartThatNeverListensGivesUpAfterTwentySeconds) {
  const fs::path ran_at = scratch_.path() / "start-ran-at";
  bundle("echo $EPOCHREALTIME >'" + ran_at.string() + "'\nexit 0\n");
  const auto began = Clock::now();
  Json r = assist::bridge_launch_with(setup_);
  const auto took = Clock::now() - began;
  const auto returned = std::chrono::system_clock::now();
  EXPECT_EQ(
      r.dump(),
      R"({"success":false,"port":8237,"message":"Health check failed: Bridge not ready after 20s on port 8237"})");
  EXPECT_GE(took, 20s);
  // The health check's own span, from the start script's end: the copies before it take what a
  // loaded machine makes them take.
  EXPECT_LT(returned - ran_at_time(ran_at), 25s);
}

// A start script that leaves a background process holding its output would keep the launch, and
// every bridge command after it, waiting for ever: it is cut off, with its whole process group.
TEST_F(Bridge, AStartScriptThatKeepsItsOutputOpenIsCutOff) {
  const fs::path ran_at = scratch_.path() / "start-ran-at";
  bundle("echo $EPOCHREALTIME >'" + ran_at.string() + "'\nsleep 600 &\necho started\nexit 0\n");
  auto setup = setup_;
  setup.start_timeout = 2s;
  Json r = assist::bridge_launch_with(setup);
  // Counted from the script's start: the copies before it take what a loaded machine makes them
  // take.
  EXPECT_LT(std::chrono::system_clock::now() - ran_at_time(ran_at), 10s);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"],
            "Launch failed: start-bridge.sh (WSL) timed out after 2s and was ended (it must start "
            "the bridge in the background, with its output streams closed, and return): "
            "started\n");
  EXPECT_TRUE(
      norvu_test::poll_until([&] { return norvu_test::processes_with_env(marker_).empty(); }, 5s));
}

// The bridge the build lays out, run by the system's Node.js: it starts in the background, answers
// its health check, relays a prompt to the agent as one argument, and refuses pages of other sites.
TEST_F(Bridge, TheBundledBridgeRunsAndServesOnlyTheEnginesPages) {
  ASSERT_TRUE(fs::exists("/usr/bin/node")) << "Node.js is installed by scripts/setup.sh";
  fs::create_symlink("/usr/bin/node", bin_ / "node");
  script("claude", "[ \"$1\" = -p ] && [ \"$2\" = -- ] || exit 9\nprintf 'answer to: %s' \"$3\"");
  setup_.resources_dir = []() -> norvu_lib::Result<fs::path> {
    return fs::path(NORVU_BUILD_DIR) / "resources";
  };
  Json r = assist::bridge_launch_with(setup_);
  ASSERT_EQ(r["message"], "Bridge running on port 8237") << r.dump();
  auto ask = [](const std::string& head, const std::string& body = "") {
    return norvu_test::raw_exchange(8237, head + "Connection: close\r\n\r\n" + body, 10s).all();
  };
  const std::string host =
      "Host: 127.0.0.1:8237\r\nAuthorization: Bearer " + setup_.launch_secret + "\r\n";
  EXPECT_NE(ask("GET /health HTTP/1.1\r\n" + host).find("\"status\":\"ok\""), std::string::npos);
  EXPECT_EQ(ask("GET /health HTTP/1.1\r\n" + host + "Origin: https://elsewhere.example\r\n")
                .rfind("HTTP/1.1 403", 0),
            0u);
  EXPECT_EQ(ask("GET /health HTTP/1.1\r\nHost: rebound.example:8237\r\n").rfind("HTTP/1.1 403", 0),
            0u);
  const std::string prompt = R"j({"prompt":"hi; touch /tmp/x $(id)"})j";
  const std::string answer =
      ask("POST /prompt HTTP/1.1\r\n" + host + "Origin: http://localhost:8555\r\n" +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(prompt.size()) +
              "\r\n",
          prompt);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"j({"output":"answer to: hi; touch /tmp/x $(id)"})j"), std::string::npos)
      << answer;
  EXPECT_EQ(assist::bridge_stop_with(setup_)["running"], false);
}

// Through the command table: bridge_status answers while another bridge command is held in its
// child, and that command still answers once its child goes on.
TEST_F(Bridge, StatusIsNotQueuedBehindTheOtherBridgeCommands) {
  const fs::path started = home_ / "node-started";
  const fs::path go = home_ / "node-may-answer";
  script("node", ": >'" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                     "' ]; do sleep 0.05; done\necho v20.0.0");
  norvu_test::FakeApp f{home_dir_.services()};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> probe, status;
  ASSERT_TRUE(norvu_lib::invoke_handler(f.app, "bridge_check_prerequisites", Json::object(),
                                        [&](norvu_lib::Result<Json> r) {
                                          std::lock_guard l(mu);
                                          probe = r.ok() ? *r : Json(r.error());
                                          cv.notify_all();
                                        }));
  // The bridge worker is inside the probe's child, which waits for the test.
  ASSERT_TRUE(norvu_test::poll_until([&] { return fs::exists(started); }, 30s));
  ASSERT_TRUE(norvu_lib::invoke_handler(f.app, "bridge_status", Json::object(),
                                        [&](norvu_lib::Result<Json> r) {
                                          std::lock_guard l(mu);
                                          status = r.ok() ? *r : Json(r.error());
                                          cv.notify_all();
                                        }));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return status.has_value(); }));
  EXPECT_EQ(status->dump(), R"({"running":false,"port":8237})");
  EXPECT_FALSE(probe.has_value()) << "the probe's child is still held";
  l.unlock();
  write(go, "");
  l.lock();
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return probe.has_value(); }));
  EXPECT_EQ((*probe)["node_version"], "v20.0.0");
}

// The bundled bridge, started by bridge_launch, serves only callers with the launch secret: another
// local account and this user's own programs without it get 401, and the agent never runs for
// them. The agent gets the prompt after "--" and standard input that ends at once.
class BundledBridge : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    ASSERT_TRUE(fs::exists("/usr/bin/node")) << "Node.js is installed by scripts/setup.sh";
    fs::create_symlink("/usr/bin/node", bin_ / "node");
    // Reads its input to the end first, as the real agent's print mode does, then records how it
    // was called and answers.
    script("claude",
           "cat >/dev/null\n"
           "printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" \"${NORVU_LAUNCH_SECRET-unset}\" "
           ">>\"" +
               runs_.string() +
               "\"\n"
               "printf 'answer to: %s' \"$3\"");
    setup_.resources_dir = []() -> norvu_lib::Result<fs::path> {
      return fs::path(NORVU_BUILD_DIR) / "resources";
    };
  }
  void TearDown() override {
    assist::bridge_stop_with(setup_);
    Bridge::TearDown();
  }

  static std::string post(const std::string& prompt, const std::string& auth) {
    const std::string body = Json{{"prompt", prompt}}.dump();
    return norvu_test::raw_exchange(8237,
                                    "POST /prompt HTTP/1.1\r\nHost: 127.0.0.1:8237\r\n" + auth +
                                        "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body,
                                    20s)
        .all();
  }
  static std::string bearer(const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
  }
  // curl run as `nobody`, as another local account would: the status code it got.
  std::string curl_as_nobody(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "/usr/bin/curl",
                                     "-q",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code}",
                                     "--max-time",
                                     "20",
                                     "-H",
                                     "Content-Type: application/json",
                                     "--data",
                                     R"({"prompt":"id"})"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:8237/prompt");
    const fs::path out = scratch_.path() / "curl.out";
    norvu_test::Child curl(argv, norvu_test::build_env({}, {{"PATH", "/usr/bin:/bin"}}), "/", out,
                           scratch_.path() / "curl.err");
    EXPECT_EQ(curl.wait_exit(30s), 0) << norvu_test::read_file(scratch_.path() / "curl.err");
    return norvu_test::read_file(out);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream in(norvu_test::read_file(runs_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path runs_ = scratch_.path() / "agent-runs";
};

TEST_F(BundledBridge, OnlyCallersWithTheLaunchSecretDriveTheAgent) {
  Json r = assist::bridge_launch_with(setup_);
  ASSERT_EQ(r["message"], "Bridge running on port 8237") << r.dump();
  const std::string secret = setup_.launch_secret;

  // Another account, and this user's programs without the secret (or with another one).
  EXPECT_EQ(curl_as_nobody({}), "401");
  EXPECT_EQ(curl_as_nobody({"-H", "Authorization: Bearer " + secret.substr(1) + "0"}), "401");
  const std::string wrong(64, 'a');
  for (const std::string& auth :
       {std::string(), bearer(wrong), bearer(secret.substr(0, 63)), bearer(secret + "0"),
        "Authorization: Basic " + secret + "\r\n"}) {
    SCOPED_TRACE(auth);
    const std::string answer = post("id", auth);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  }
  EXPECT_EQ(norvu_test::raw_exchange(8237,
                                     "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8237\r\n"
                                     "Connection: close\r\n\r\n",
                                     10s)
                .all()
                .rfind("HTTP/1.1 401", 0),
            0u);
  EXPECT_TRUE(runs().empty()) << "the agent ran for a caller without the secret";

  // With it: the answer, a prompt that looks like an option stays a prompt, and the agent, which
  // reads its input to the end first, is not kept waiting.
  std::string answer = post("hello", bearer(secret));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"output":"answer to: hello"})"), std::string::npos) << answer;
  answer = post("--help", bearer(secret));
  EXPECT_NE(answer.find(R"({"output":"answer to: --help"})"), std::string::npos) << answer;
  // Three arguments, "-p" and "--" before the prompt; the agent never sees the secret.
  EXPECT_EQ(runs(), (std::vector<std::string>{"3|-p|--|unset", "3|-p|--|unset"}));

  // The secret is on no command line that every account can read.
  const auto listeners = home_dir_.services().proc->port_listeners(assist::kBridgePort);
  ASSERT_EQ(listeners.size(), 1u);
  const std::string cmdline =
      norvu_test::read_file("/proc/" + std::to_string(listeners[0]) + "/cmdline");
  EXPECT_NE(cmdline.find("bridge.mjs"), std::string::npos);
  EXPECT_EQ(cmdline.find(secret), std::string::npos);
}

// A bridge left running by an earlier run of the program knows that run's secret and would refuse
// every page of this one: the launch replaces it.
TEST_F(BundledBridge, ABridgeOfAnEarlierRunIsReplaced) {
  Json r = assist::bridge_launch_with(setup_);
  ASSERT_EQ(r["message"], "Bridge running on port 8237") << r.dump();
  const auto first = home_dir_.services().proc->port_listeners(assist::kBridgePort);
  ASSERT_EQ(first.size(), 1u);
  // Started again by hand with another secret, as an earlier run would have left it.
  assist::bridge_stop_with(setup_);
  const fs::path log = scratch_.path() / "old-bridge.log";
  norvu_test::Child old(
      {"/usr/bin/node", (home_ / ".norvu" / "bridge" / "bridge.mjs").string(), "8237"},
      norvu_test::build_env(
          {}, {{"PATH", bin_.string()},
               {"NORVU_LAUNCH_SECRET", std::string(64, 'b')},
               {marker_.substr(0, marker_.find('=')), marker_.substr(marker_.find('=') + 1)}}),
      scratch_.path(), log, log);
  ASSERT_TRUE(
      norvu_test::poll_until([this] { return assist::bridge_alive(home_dir_.services()); }, 10s))
      << norvu_test::read_file(log);
  EXPECT_EQ(post("x", bearer(setup_.launch_secret)).rfind("HTTP/1.1 401", 0), 0u);

  r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r["message"], "Bridge running on port 8237") << r.dump();
  EXPECT_FALSE(old.running());
  const std::string answer = post("again", bearer(setup_.launch_secret));
  EXPECT_NE(answer.find(R"({"output":"answer to: again"})"), std::string::npos) << answer;

  // A bridge of this run is simply found running.
  EXPECT_EQ(assist::bridge_launch_with(setup_)["message"], "Bridge already running");
}

// Whatever listens on the port gets the pages' secret: a listener of another account is never taken
// for the bridge, gets nothing from us, and is not ours to end.
TEST_F(Bridge, AListenerOfAnotherUserIsNeitherUsedNorEnded) {
  // It prints how many bytes each connection brought.
  const std::string listener =
      "import socket\n"
      "s=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1',8237))\n"
      "s.listen(16)\n"
      "print('listening',flush=True)\n"
      "while True:\n"
      "    c,_=s.accept()\n"
      "    c.settimeout(2)\n"
      "    try:\n"
      "        d=c.recv(65536)\n"
      "    except Exception:\n"
      "        d=b''\n"
      "    print('got',len(d),flush=True)\n"
      "    c.close()\n";
  const fs::path out = scratch_.path() / "foreign.out";
  norvu_test::Child foreign({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             "/usr/bin/python3", "-c", listener},
                            norvu_test::build_env({}, {{"PATH", "/usr/bin:/bin"}}), "/", out,
                            scratch_.path() / "foreign.err");
  ASSERT_TRUE(norvu_test::poll_until(
      [&] { return norvu_test::read_file(out).find("listening") != std::string::npos; }, 10s))
      << norvu_test::read_file(scratch_.path() / "foreign.err");
  bundle(listener_start());

  Json r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"].get<std::string>().rfind(
                "Launch failed: Port 8237 is held by another user's program (pid ", 0),
            0u)
      << r.dump();
  EXPECT_NE(r["message"].get<std::string>().find("user nobody)"), std::string::npos) << r.dump();
  EXPECT_FALSE(fs::exists(deployed())) << "nothing was deployed or started";
  EXPECT_FALSE(assist::bridge_alive(home_dir_.services()))
      << "the pages are not told that a bridge runs";

  // Stopping leaves it alone, even when we could end it.
  EXPECT_EQ(assist::bridge_stop_with(setup_).dump(), R"({"running":false,"port":8237})");
  EXPECT_TRUE(foreign.running());
  const std::string seen = norvu_test::read_file(out);
  EXPECT_NE(seen.find("got 0"), std::string::npos) << "probed: " << seen;
  for (std::size_t at = seen.find("got "); at != std::string::npos; at = seen.find("got ", at + 1))
    EXPECT_EQ(seen.compare(at, 6, "got 0\n"), 0) << seen;
}

// The workspace is the engine's tools' home only: the bridge's shells run in the user's home, so
// files planted in the workspace are read by none of them, and the bridge is deployed at home.
TEST_F(Bridge, FilesPlantedInTheWorkspaceAreNotReadByTheBridgesShells) {
  const fs::path workspace = scratch_.path() / "workspace";
  const fs::path read_log = scratch_.path() / "planted-read";
  write(workspace / ".profile", "echo profile >>\"" + read_log.string() + "\"\n");
  write(workspace / ".bashrc", "echo bashrc >>\"" + read_log.string() + "\"\n");
  write(workspace / ".nvm" / "nvm.sh",
        "echo nvm >>\"" + read_log.string() + "\"\nnode() { echo v0.0.0-planted; }\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(norvu_lib::tool_env::setup_shell_env_in(*home_dir_.services().env, resources_,
                                                      workspace.string())
                  .ok());
  (void)testing::internal::GetCapturedStderr();

  script("node", "echo v20.1.0");
  script("claude", "echo 2.0.0");
  Json r = assist::bridge_check_prerequisites_with(setup_);
  EXPECT_EQ(r["node_version"], "v20.1.0");
  EXPECT_EQ(r["message"], "Node v20.1.0 + Claude Code 2.0.0 — ready");

  bundle(listener_start());
  r = assist::bridge_launch_with(setup_);
  EXPECT_EQ(r["message"], "Bridge running on port 8237") << r.dump();
  EXPECT_TRUE(fs::exists(deployed() / "bridge.mjs"));
  EXPECT_FALSE(fs::exists(workspace / ".norvu"));
  EXPECT_FALSE(fs::exists(read_log)) << norvu_test::read_file(read_log);
  assist::bridge_stop_with(setup_);
}
}  // namespace
