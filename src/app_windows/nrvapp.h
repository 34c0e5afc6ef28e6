#pragma once
// Apps: each opens in a window of its own (label "app-<id>") that shows a Loading page at once and
// the app's page once the engine answers; launchers pin an app to the Desktop and the menu, and a
// small record file per app keeps its title, icon and launcher files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/net.h"

namespace norvu_lib::nrvapp {

// Records are kept with their keys in byte order whatever order they were set in, which is what a
// sorted map gives.
using Record = nlohmann::json;

// --- app windows ---

// Opens the app's window, or brings an open one forward. Main thread.
void open_app_window(App& app, const std::string& id);

// Preparation threads still running (they end once the window was pointed at the app and titled,
// or the engine never came).
int preparations_running();

// Records the step the app-window work is at; never waits for the lock.
void appwin_log(const std::string& text);
// The last recorded step, "(busy)" when its lock is held right now. Never blocks.
std::string last_app_window_step();

// The repeat rule: a request for an id accepted less than 3 whole seconds ago is dropped, and a
// dropped request does not renew the entry.
class RecentOpens {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  bool accept(const std::string& id, TimePoint now);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, TimePoint>> entries_;
};

// How long an app window's preparation waits for the engine to answer, and the pause between its
// probes: the program's own setting.
struct EngineWait {
  std::chrono::steady_clock::duration limit;
  std::chrono::milliseconds pause;
};
EngineWait app_window_engine_wait();

// The engine's port once it answers its readiness probe, tried at once and then after each pause;
// none when more than `limit` passed without an answer.
std::optional<uint16_t> wait_for_engine(App& app, platform::Net& net,
                                        std::chrono::steady_clock::duration limit,
                                        std::chrono::milliseconds pause);

// The language code of the Loading page and the app's page, from the preferred UI languages.
std::string loading_language(const std::vector<std::string>& preferred);
// The Loading page as a data: URL.
std::string loading_page_url(const std::string& title, const std::string& lang);
// The app's page on the engine.
std::string run_url(uint16_t port, const std::string& id, const std::string& lang);
// <workspace>/apps/<id>/icon.<extension> when something is there.
std::optional<std::filesystem::path> app_asset_path(App& app, const std::string& id,
                                                    std::string_view extension);

// The body of a plain 200 answer (not chunked), as received but made valid UTF-8; none otherwise.
std::optional<std::string> title_from_answer(std::string_view raw);
// One GET to the engine, bounded as a whole in time and size; the body of a plain 200 answer.
std::optional<std::string> engine_http_get(platform::Net& net, uint16_t port,
                                           const std::string& path);
inline constexpr std::chrono::milliseconds kTitleConnectTimeout{500};
inline constexpr std::chrono::milliseconds kTitleReadTimeout{5000};
inline constexpr std::chrono::milliseconds kTitleDeadline{10000};
inline constexpr std::size_t kTitleCap = 64 * 1024;

// --- app records and launchers ---

// Body of create_app_shortcut: the launcher files made, Desktop first.
Result<Json> create_app_shortcut(App& app, const std::string& id, const std::string& title,
                                 const std::string& icon_path);
// Body of remove_app_shortcut: deletes the launchers and the record and closes the app's window.
Result<Json> remove_app_shortcut(App& app, const std::string& id);
// The engine gave the app a new title: the record and the launchers follow it.
void rename_app(App& app, const std::string& id, const std::string& title);

// <home>/.norvu/data/apps/<id>.json; none without a home.
std::optional<std::filesystem::path> app_record_path(platform::Paths& paths, const std::string& id);
// The record as stored; an empty object when there is none or it is not JSON text.
Record load_app_record(platform::Paths& paths, const std::string& id);
// The record file's text: pretty-printed, two spaces, keys in byte order, no final line end.
// None when the record cannot be written as text.
std::optional<std::string> record_text(const Record& record);

// The name without \ / : * ? " < > |, control characters, white space at both ends and dots at
// the end; the fallback when nothing is left.
std::string sanitize_file_name(std::string_view name, const std::string& fallback);

}  // namespace norvu_lib::nrvapp
