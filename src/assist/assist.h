#pragma once
// The assistant integrations' command bodies as the dispatcher calls them: the bridge service,
// the Codex agent helpers and the smart clipboard. Each body with an App takes the program's own
// setup; the *_with forms take one a test can fill (fake clock, short time-outs, other folders).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "engine/supervisor.h"
#include "platform/os.h"
#include "platform/services.h"

namespace norvu_lib::assist {

using std::chrono::milliseconds;

// --- the bridge service ---

inline constexpr uint16_t kBridgePort = 8237;

// Whether a TCP connection to 127.0.0.1:8237 opens within 500 ms and no listener of the port runs
// as another user: the pages send the launch secret to whatever answers there.
bool bridge_alive(const platform::OsServices& os);

// What a listener of the port says to this run's launch secret.
enum class BridgeAnswer {
  Ours,     // 200: the bridge this run started (or one given the same secret)
  Refused,  // 401: a bridge of an earlier run, with another secret
  Unknown,  // anything else: not the bridge's protocol
};

// "pid {}, user {}" of a listener of the port that runs as another user; none when there is none.
std::optional<std::string> foreign_bridge_listener(platform::Processes& proc);

struct BridgeSetup {
  // What the children run with, and whose listeners the port's checks and the stop look at.
  platform::OsServices os;
  std::function<Result<std::filesystem::path>()> resources_dir;
  // The TCP probe alone.
  std::function<bool()> alive;
  std::function<std::optional<std::string>()> foreign_listener;
  // Asked only of a listener of our own user: the question carries the secret.
  std::function<BridgeAnswer()> answer;
  // The engine's launch secret: the bridge is started with it and asked with it.
  std::string launch_secret;
  platform::Clock* clock = nullptr;
  // Every child has a bound: a hung shell or a start script that keeps its output open would
  // otherwise hold every later bridge command, since they run one at a time.
  milliseconds step_timeout{60000};   // folder, copies, make-executable
  milliseconds start_timeout{60000};  // the start script
  milliseconds probe_timeout{30000};  // the version probes
};
BridgeSetup program_bridge_setup(const platform::OsServices& os, std::string launch_secret);

Json bridge_launch_with(const BridgeSetup& setup);
Json bridge_stop_with(const BridgeSetup& setup);
Json bridge_check_prerequisites_with(const BridgeSetup& setup);

Result<Json> bridge_check_prerequisites(App& app);
Result<Json> bridge_launch(App& app);
Result<Json> bridge_stop(App& app);

// --- the Codex agent helpers ---

struct CodexSetup {
  // What the children run with; the environment's PATH gains the folders an install adds.
  platform::OsServices os;
  // The user's home; none when it cannot be found (then no credentials path exists).
  std::function<std::optional<std::filesystem::path>()> home;
  // Where a Node.js installed by winget lives.
  std::filesystem::path node_install_dir;
  // A private folder for the login's status files.
  std::function<std::optional<std::filesystem::path>()> temp_dir;
  std::string terminal = "x-terminal-emulator";
  milliseconds probe_timeout{30000};
  milliseconds install_timeout{900000};
  milliseconds login_timeout{1800000};
  // How long a terminal that returns at once is given to start the login before it counts as not
  // started.
  milliseconds login_start_grace{10000};
};
CodexSetup program_codex_setup(const platform::OsServices& os);

// "~/.codex/auth.json" under the home; none without a home.
std::optional<std::filesystem::path> codex_auth_path(const CodexSetup& setup);

Json codex_status_with(const CodexSetup& setup);
Result<std::string> codex_install_with(const CodexSetup& setup);
Result<std::string> codex_login_with(const CodexSetup& setup);
Result<std::string> codex_logout_with(const CodexSetup& setup);

Result<Json> codex_status(App& app);
Result<Json> codex_install(App& app);  // task
Result<Json> codex_login(App& app);    // task
Result<Json> codex_logout(App& app);

// --- the smart clipboard ---

struct SmartClipboardRequest {
  std::string prompt;
  ClipboardMode mode;
  uint64_t timeout_seconds = 0;
};

// Reasons in the JSON reader's words; the caller wraps them in the invalid-args text.
Result<ClipboardMode> decode_clipboard_mode(const Json& value);
Result<SmartClipboardRequest> decode_smart_clipboard_request(const Json& value);
Json clipboard_mode_json(const ClipboardMode& mode);

struct SendSetup {
  platform::Clipboard* clipboard = nullptr;
  platform::Notifications* notifications = nullptr;
  platform::Clock* clock = nullptr;
};
Result<Json> smart_clipboard_send_with(const SendSetup& setup, const Json& request);

// request and mode arrive as the page sent them; the bodies decode them.
Result<Json> smart_clipboard_send(App& app, const Json& request);  // task
Result<Json> smart_clipboard_set_mode(App& app, const Json& mode);
Result<Json> smart_clipboard_get_mode(App& app);

}  // namespace norvu_lib::assist
