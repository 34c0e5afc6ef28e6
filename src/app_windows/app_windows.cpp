// An app's window: the Loading page at once, then a preparation thread that waits for the engine,
// points the window at the app's page and brings the titles into line with the engine's.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "app_windows/nrvapp.h"
#include "common/fatal.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/sidecar.h"
#include "platform/engine_get.h"
#include "platform/os.h"

namespace norvu_lib::nrvapp {

namespace {

using Clock = std::chrono::steady_clock;

// Joined with the id, e.g. "com.norvu.app.notes", this is the identity the window carries;
// records.cpp gives each launcher the same text as its app id.
constexpr std::string_view kAppIdPrefix = "com.norvu.app.";
// An icon larger than this is not one.
constexpr std::size_t kIconCap = 16u << 20;

// The last step appwin_log recorded, read by last_app_window_step; both only try this lock, so
// neither ever waits on it.
std::mutex step_mu;
std::string step_text;

RecentOpens& recent_app_opens() {
  static RecentOpens recent;
  return recent;
}

// Raised by open_app_window before its thread is spawned and lowered when app_window_refresh
// returns, so preparations_running never misses a thread that has not started yet.
std::atomic<int> live_preparations{0};

// The label "app-<id>"; records.cpp builds the same text to close an app's window on removal.
std::string label_of(const std::string& id) {
  return "app-" + id;
}

// The record's key when it is a non-empty text.
std::optional<std::string> record_text_of(const Record& record, const char* key) {
  // A record that is no object, a missing key, a non-text value and an empty text all give none,
  // so callers fall back (the title to the id, the icon to the workspace picture).
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string loading_text(const std::string& lang) {
  // Matched exactly against what loading_language answers, so "zh-TW" and "zh-CN" keep their
  // capitals; a code not listed, "en" included, gets the English text.
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"ko", "불러오는 중…"}, {"ja", "読み込み中…"},   {"zh-CN", "正在加载…"},
      {"zh-TW", "正在載入…"}, {"de", "Wird geladen…"}, {"fr", "Chargement…"},
      {"es", "Cargando…"},    {"id", "Memuat…"},       {"vi", "Đang tải…"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == lang) return std::string(text);
  }
  return "Loading…";
}

// Only &, < and > are replaced: loading_page_url puts the title between tags alone, never into an
// attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Runs on the shell's thread through post. A label that already has a window is left alone, so a
// second posted build for the same app does nothing.
void build_app_window(App& app, const std::string& label, const std::string& url,
                      const std::string& id, const std::string& title) {
  auto& shell = app.shell();
  if (shell.window_exists(label)) return;
  appwin_log(fmt::format("{} build window", id));
  platform::WindowDef def;
  def.label = label;
  def.url = url;
  def.title = title;
  def.width = 1100;
  def.height = 760;
  def.min_width = 360;
  def.min_height = 360;
  def.center = true;
  // The window's identity is read by the window manager when the window is first shown, so the
  // window is shown only once it carries it.
  def.visible = false;
  // App pages never reach the program's commands or events.
  def.bridge = false;
  // On failure no window exists, and each later step of the preparation thread checks
  // window_exists and skips itself.
  if (auto built = shell.create_window(def); !built) {
    log::warn(log::kNrvapp, "app window {} failed: {}", id, built.error());
    return;
  }
  if (shell.has_native_window(label)) {
    appwin_log(fmt::format("{} set app id", id));
    if (auto set = shell.set_app_id(label, std::string(kAppIdPrefix) + id); !set) {
      log::warn(log::kNrvappWin, "window app id failed: {}", set.error());
    }
  }
  (void)shell.show(label);
  appwin_log(fmt::format("{} focus", id));
  (void)shell.set_focus(label);
  appwin_log(fmt::format("{} window ready", id));
}

// The icon is read and decoded here, on the preparation's thread: a picture that takes long to
// decode never holds the windows. The shell refuses one too large to decode; the window keeps the
// program's icon then.
void app_window_icon(App& app, const std::string& id, const std::string& label,
                     const std::optional<std::filesystem::path>& icon) {
  auto& shell = app.shell();
  std::error_code ec;
  // Nothing is set without a path, when the file is not there (an error checking it counts as not
  // there), or when the window was closed meanwhile.
  if (!icon || !std::filesystem::exists(*icon, ec) || !shell.window_exists(label)) return;
  appwin_log(fmt::format("{} set icon", id));
  auto bytes = read_file(*icon, kIconCap);
  // When read_file yields no bytes, the window keeps the program's icon.
  if (!bytes) return;
  if (auto set = shell.set_icon(label, *bytes); !set) {
    log::warn(log::kNrvapp, "app window {}: icon {} not used: {}", id, icon->string(), set.error());
  }
}

// Posted to the shell's thread by app_window_refresh; `started` is that refresh's start, so the
// logged time includes the wait for the engine.
void app_window_navigate(App& app, const std::string& id, const std::string& label,
                         const std::string& url, Clock::time_point started) {
  auto& shell = app.shell();
  if (!shell.window_exists(label)) return;
  appwin_log(fmt::format("{} navigate", id));
  (void)shell.navigate(label, url);
  appwin_log(fmt::format("{} navigate returned", id));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::info(log::kNrvapp, "app window opened: {} after {}ms", id, ms);
}

void app_window_set_title(App& app, const std::string& label, const std::string& title) {
  auto& shell = app.shell();
  if (!shell.window_exists(label)) return;
  appwin_log(fmt::format("{} set title", label));
  (void)shell.set_title(label, title);
}

// Runs on the detached preparation thread: wait for the engine, pick and set the icon, post the
// navigation, then fetch the engine's title and, only if it differs from the stored one, rename
// the app and post the new window title.
void app_window_refresh(App& app, const std::string& id, const std::string& label,
                        const Record& record) {
  const auto started = Clock::now();
  auto& net = *app.os().net;
  const EngineWait wait = app_window_engine_wait();
  auto found = wait_for_engine(app, net, wait.limit, wait.pause);
  if (!found) {
    log::warn(log::kNrvapp, "app window {}: engine not ready", id);
    // The engine never answered within the limit: the main window is shown, and the app's window
    // keeps its Loading page.
    app.desktop().show_main_window(app);
    return;
  }
  const uint16_t port = *found;

  std::optional<std::filesystem::path> icon;
  // A text icon in the record wins; otherwise the workspace's icon.png, and none when that is
  // absent too.
  if (auto path = record_text_of(record, "icon")) {
    icon = *path;
  } else {
    icon = app_asset_path(app, id, "png");
  }
  const std::string lang = loading_language(app.os().info->preferred_ui_languages());
  const std::string url = run_url(port, id, lang);
  app_window_icon(app, id, label, icon);
  (void)app.shell().post(
      [&app, id, label, url, started] { app_window_navigate(app, id, label, url, started); });

  auto answer = engine_http_get(net, port, fmt::format("/api/v2/norvuapp/title/{}", id));
  if (!answer) return;
  const std::string title(trim_white_space(*answer));
  if (title.empty()) return;
  // Read again rather than taken from the copy captured at open time, so the comparison sees a
  // title written since.
  const Record current = load_app_record(*app.os().paths, id);
  std::string stored;
  if (current.is_object()) {
    if (auto it = current.find("title"); it != current.end() && it->is_string()) {
      stored = it->get<std::string>();
    }
  }
  if (title == stored) return;
  rename_app(app, id, title);
  (void)app.shell().post(
      [&app, label = label_of(id), title] { app_window_set_title(app, label, title); });
}

}  // namespace

EngineWait app_window_engine_wait() {
  // 300 s with 300 ms pauses: at most about 1000 probes before the preparation gives up.
  return {std::chrono::seconds(300), std::chrono::milliseconds(300)};
}

std::optional<uint16_t> wait_for_engine(App& app, platform::Net& net, Clock::duration limit,
                                        std::chrono::milliseconds pause) {
  const auto started = Clock::now();
  for (;;) {
    // The port is read afresh each round, since it may be set only after waiting began; with no
    // port yet the round counts as a failed probe.
    if (auto p = app.state().sidecar_port.get();
        p && sidecar::probe_engine_http(net, *p, "/api/v2/system/info")) {
      return *p;
    }
    // Checked only after a failed probe, so even a zero limit probes once; exactly `limit` elapsed
    // still probes again, the test being strictly greater.
    if (Clock::now() - started > limit) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

bool RecentOpens::accept(const std::string& id, TimePoint now) {
  std::lock_guard lock(mu_);
  // Whole seconds truncate: an entry 2.9 s old counts 2 and stays, one 3.0 s old counts 3 and
  // goes. Expired entries of every id are dropped here.
  std::erase_if(entries_, [now](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second).count() > 2;
  });
  for (const auto& e : entries_) {
    if (e.first == id) return false;
  }
  entries_.emplace_back(id, now);
  return true;
}

void appwin_log(const std::string& text) {
  log::info(log::kNrvapp, "[APPWIN] {}", text);
  // The log line is always written; the step text is updated only when no other thread holds the
  // lock right now.
  std::unique_lock lock(step_mu, std::try_to_lock);
  if (lock.owns_lock()) step_text = text;
}

std::string last_app_window_step() {
  std::unique_lock lock(step_mu, std::try_to_lock);
  if (!lock.owns_lock()) return "(busy)";
  return step_text;
}

std::string loading_language(const std::vector<std::string>& preferred) {
  if (preferred.empty()) return "en";
  const std::string name = ascii_lower(preferred.front());
  // Traced: "zh-Hant-HK" lower-cases to "zh-hant-hk" and holds "hant", giving "zh-TW";
  // "zh-Hans-CN" gives "zh-CN".
  if (name.starts_with("zh-tw") || name.starts_with("zh-hk") ||
      name.find("hant") != std::string::npos) {
    return "zh-TW";
  }
  if (name.starts_with("zh")) return "zh-CN";
  // The part before the first '-' or '_', or the whole name when neither occurs: "pt_BR" gives
  // "pt", "en-US" gives "en".
  std::string code = name.substr(0, name.find_first_of("-_"));
  // The code goes into the page's markup and the app's address: anything but a plain tag of
  // letters and digits is no language.
  const bool plain =
      !code.empty() && code.size() <= 8 && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      });
  return plain ? code : "en";
}

std::string loading_page_url(const std::string& title, const std::string& lang) {
  const std::string escaped = escape_html(title);
  // Doubled braces are literal braces for fmt. The escaped title fills both the <title> and the
  // bold line, and lang the lang attribute.
  const std::string doc = fmt::format(
      "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\"><title>{}</title><style>"
      ":root{{color-scheme:light dark}}html,body{{height:100%;margin:0}}body{{display:flex;"
      "flex-direction:column;align-items:center;justify-content:center;gap:14px;font:15px "
      "system-ui,-apple-system,'Segoe UI',sans-serif;background:Canvas;color:GrayText}}.s{{"
      "width:28px;height:28px;border:3px solid color-mix(in srgb,GrayText 30%,transparent);"
      "border-top-color:#7c5cff;border-radius:50%;animation:r .8s linear infinite}}@keyframes "
      "r{{to{{transform:rotate(360deg)}}}}b{{color:CanvasText;font-weight:600}}</style></head>"
      "<body><div class=\"s\"></div><b>{}</b><span>{}</span></body></html>",
      lang, escaped, escaped, loading_text(lang));
  std::string url = "data:text/html;charset=utf-8,";
  // Every byte outside letters, digits and -._~ is percent-encoded on its own, e.g. '<' as "%3C"
  // and a space as "%20"; each byte of a multi-byte character is encoded separately.
  for (unsigned char c : doc) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

std::string run_url(uint16_t port, const std::string& id, const std::string& lang) {
  return fmt::format("http://127.0.0.1:{}/api/v2/norvuapp/run/{}?lang={}", port, id, lang);
}

std::optional<std::filesystem::path> app_asset_path(App& app, const std::string& id,
                                                    std::string_view extension) {
  auto workspace = app.state().workspace_path.get();
  if (!workspace) return std::nullopt;
  auto candidate =
      std::filesystem::path(*workspace) / "apps" / id / fmt::format("icon.{}", extension);
  std::error_code ec;
  if (!std::filesystem::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<std::string> title_from_answer(std::string_view raw) {
  // The whole answer is made valid UTF-8 first, then split at the first blank line that ends the
  // headers; no blank line means no body.
  const std::string text = lossy_utf8(raw);
  const auto split = text.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  const std::string_view head(text.data(), split);
  if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) {
    return std::nullopt;
  }
  // The header search is lower-cased, so any spelling of Transfer-Encoding counts; a chunked body
  // is refused rather than decoded.
  if (ascii_lower(head).find("transfer-encoding: chunked") != std::string::npos) {
    return std::nullopt;
  }
  return text.substr(split + 4);
}

std::optional<std::string> engine_http_get(platform::Net& net, uint16_t port,
                                           const std::string& path) {
  // One byte past the longest answer taken, so that a longer one shows.
  const platform::EngineGetLimits limits{.connect = kTitleConnectTimeout,
                                         .deadline = kTitleDeadline,
                                         .read = kTitleReadTimeout,
                                         .max_bytes = kTitleCap + 1};
  auto answer = platform::engine_get(net, port, path, limits);
  if (answer.stage != platform::EngineAnswer::Stage::Answered) return std::nullopt;
  // A title is a line of text; an answer this large is something else.
  if (answer.capped) return std::nullopt;
  return title_from_answer(answer.data);
}

// Main thread. An open window is only shown, unminimized and focused, with no repeat check and no
// new preparation. Otherwise the Loading page is posted for building and the engine wait runs on a
// detached thread holding the record moved into it.
void open_app_window(App& app, const std::string& id) {
  const std::string label = label_of(id);
  auto& shell = app.shell();
  if (shell.window_exists(label)) {
    (void)shell.show(label);
    (void)shell.unminimize(label);
    (void)shell.set_focus(label);
    return;
  }
  // A request repeated within the repeat window is dropped here, before any record is read or
  // thread started.
  if (!recent_app_opens().accept(id, Clock::now())) return;
  Record record = load_app_record(*app.os().paths, id);
  const std::string title = record_text_of(record, "title").value_or(id);
  const std::string lang = loading_language(app.os().info->preferred_ui_languages());
  const std::string url = loading_page_url(title, lang);
  (void)shell.post([&app, label, url, id, title] { build_app_window(app, label, url, id, title); });
  live_preparations.fetch_add(1);
  spawn_detached([&app, id, label, record = std::move(record)] {
    app_window_refresh(app, id, label, record);
    live_preparations.fetch_sub(1);
  });
}

int preparations_running() {
  return live_preparations.load();
}

}  // namespace norvu_lib::nrvapp
