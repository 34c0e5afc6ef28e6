/*
 * Stands in for the platform layer in tests: FakeShell implements every platform interface it
 * derives from over in-memory records, all guarded by one recursive mutex so a method may call
 * another that locks again. Most window commands go through op(), which checks the label, honours
 * fail_window_ops and appends the command to the window's ops log before the caller updates the
 * window's flags. Work handed to post() or after_first_load() runs inline unless the test switches
 * on manual or held modes. Confirms, popups, file pickers and held messages keep their callback
 * for the test to call. AppOver and FakeApp build a full App whose desktop services all point at
 * one FakeShell.
 */
#include "support/fake_shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "desktop/main_window.h"

namespace norvu_test {

using Lock = std::lock_guard<std::recursive_mutex>;

// Replaces any window already under this label, without the create_error or duplicate checks of
// create_window. Fields other than label and visibility keep their FakeWindow defaults, for
// example an outer size of 1280x720.
void FakeShell::add_window(const std::string& label, bool visible) {
  Lock l(mu);
  FakeWindow w;
  w.def.label = label;
  w.visible = visible;
  windows[label] = w;
}

// Copies the matches under the lock so a test can read while workers still emit. Only the event
// name is compared, so events for every target are returned.
std::vector<EmittedEvent> FakeShell::events_named(const std::string& name) const {
  Lock l(mu);
  std::vector<EmittedEvent> out;
  for (const auto& e : events) {
    if (e.event == name) out.push_back(e);
  }
  return out;
}

// Takes one closure at a time under the lock and runs it with the lock released. A closure that
// posts more work therefore has that work run by this same loop, which returns only once the queue
// is found empty.
void FakeShell::run_posted() {
  for (;;) {
    std::function<void()> fn;
    {
      Lock l(mu);
      if (posted.empty()) return;
      fn = std::move(posted.front());
      posted.pop_front();
    }
    fn();
  }
}

// The caller must hold mu. std::less<> lets the map be searched by string_view without building a
// string. The pointer stays valid until close() erases that entry.
FakeWindow* FakeShell::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : &it->second;
}

// A missing window is reported before fail_window_ops, so an unknown label gives "not found" even
// while failures are switched on. The command name is logged only when the call succeeds.
Status FakeShell::op(std::string_view label, const std::string& name) {
  Lock l(mu);
  auto* w = find(label);
  if (!w) return norvu_lib::make_error(fmt::format("window {} not found", label));
  if (fail_window_ops) return norvu_lib::make_error("window operation failed");
  w->ops.push_back(name);
  return {};
}

// create_error takes precedence over the duplicate check. The initial url, visibility and focus
// are copied from the definition.
Status FakeShell::create_window(const platform::WindowDef& def) {
  Lock l(mu);
  if (create_error) return norvu_lib::make_error(*create_error);
  if (find(def.label))
    return norvu_lib::make_error(fmt::format("a window labelled {} exists", def.label));
  FakeWindow w;
  w.def = def;
  w.url = def.url;
  w.visible = def.visible;
  w.focused = def.focus;
  windows[def.label] = w;
  return {};
}
bool FakeShell::window_exists(std::string_view label) {
  Lock l(mu);
  return find(label) != nullptr;
}

// Labels come out in the map's sorted order, not in creation order.
std::vector<std::string> FakeShell::window_labels() {
  Lock l(mu);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows) out.push_back(label);
  return out;
}
// A success from op means the label was found, which is what lets the returned pointer be used
// directly here and in the setters below.
Status FakeShell::show(std::string_view label) {
  auto s = op(label, "show");
  if (s) find(label)->visible = true;
  return s;
}
Status FakeShell::hide(std::string_view label) {
  auto s = op(label, "hide");
  if (s) find(label)->visible = false;
  return s;
}
Status FakeShell::unminimize(std::string_view label) {
  auto s = op(label, "unminimize");
  if (s) find(label)->minimized = false;
  return s;
}
Status FakeShell::set_focus(std::string_view label) {
  auto s = op(label, "focus");
  if (s) find(label)->focused = true;
  return s;
}
// Only logs the command; no window field changes.
Status FakeShell::center(std::string_view label) {
  return op(label, "center");
}
// Logs the size as text, e.g. Size{800, 600} becomes "size 800x600", then stores it as the outer
// size.
Status FakeShell::set_size(std::string_view label, platform::Size size) {
  auto s = op(label, fmt::format("size {}x{}", size.width, size.height));
  if (s) find(label)->outer = size;
  return s;
}
// Bypasses op(), so fail_window_ops does not block a close and nothing is logged; the window's
// record, ops log included, is erased with it.
Status FakeShell::close(std::string_view label) {
  Lock l(mu);
  if (!find(label)) return norvu_lib::make_error("no window");
  windows.erase(windows.find(label));
  return {};
}
// Records the navigation twice: as the window's url and in navigations as "label url", e.g. "main
// /index.html".
Status FakeShell::navigate(std::string_view label, const std::string& url) {
  auto s = op(label, "navigate " + url);
  if (s) {
    Lock l(mu);
    find(label)->url = url;
    navigations.push_back(std::string(label) + " " + url);
  }
  return s;
}
// The ops log holds only "eval"; the script text goes to the window's scripts list.
Status FakeShell::eval(std::string_view label, const std::string& script) {
  auto s = op(label, "eval");
  if (s) {
    Lock l(mu);
    find(label)->scripts.push_back(script);
  }
  return s;
}
// fail_window_ops makes the queries fail too, with the same message as for a missing window.
Result<bool> FakeShell::is_visible(std::string_view label) {
  Lock l(mu);
  auto* w = find(label);
  if (!w || fail_window_ops) return norvu_lib::make_error("no window");
  return w->visible;
}
Result<bool> FakeShell::is_minimized(std::string_view label) {
  Lock l(mu);
  auto* w = find(label);
  if (!w || fail_window_ops) return norvu_lib::make_error("no window");
  return w->minimized;
}
Result<bool> FakeShell::is_maximized(std::string_view label) {
  Lock l(mu);
  auto* w = find(label);
  if (!w || fail_window_ops) return norvu_lib::make_error("no window");
  return w->maximized;
}
// Answers the window's own monitor field, which is independent of monitor_list.
Result<std::optional<platform::MonitorInfo>> FakeShell::current_monitor(std::string_view label) {
  Lock l(mu);
  auto* w = find(label);
  if (!w || fail_window_ops) return norvu_lib::make_error("no window");
  return w->monitor;
}
Result<platform::Size> FakeShell::outer_size(std::string_view label) {
  Lock l(mu);
  auto* w = find(label);
  if (!w || fail_window_ops) return norvu_lib::make_error("no window");
  return w->outer;
}
Status FakeShell::open_devtools(std::string_view label) {
  return op(label, "devtools");
}
Status FakeShell::set_title(std::string_view label, const std::string& title) {
  auto s = op(label, "title " + title);
  if (s) find(label)->def.title = title;
  return s;
}
// icon_error applies only to an existing window; an unknown label falls through to op's "not
// found" error. op locks mu again, which the recursive mutex permits.
Status FakeShell::set_icon(std::string_view label, const std::string& image) {
  Lock l(mu);
  if (find(label) && icon_error) return norvu_lib::make_error(*icon_error);
  auto s = op(label, "icon");
  if (s) find(label)->icon = image;
  return s;
}
bool FakeShell::has_native_window(std::string_view label) {
  Lock l(mu);
  return find(label) != nullptr && native_windows;
}
// Refuses while the window is visible or once any "show" was logged, so a window shown and then
// hidden still refuses. A window added as visible via add_window refuses with no show logged. For
// an unknown label, op fails and w is never dereferenced.
Status FakeShell::set_app_id(std::string_view label, const std::string& app_id) {
  Lock l(mu);
  auto* w = find(label);
  if (w && (w->visible || std::count(w->ops.begin(), w->ops.end(), "show") > 0)) {
    return norvu_lib::make_error("the window was already shown");
  }
  auto s = op(label, "app-id " + app_id);
  if (s) w->app_id = app_id;
  return s;
}
// An empty target marks a broadcast. on_emit runs while mu is held, and emit_to never calls it.
Status FakeShell::emit_all(std::string_view event, const Json& payload) {
  Lock l(mu);
  events.push_back({"", std::string(event), payload});
  if (on_emit) on_emit(events.back());
  return {};
}
Status FakeShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  Lock l(mu);
  if (!find(label)) return norvu_lib::make_error("no window");
  events.push_back({std::string(label), std::string(event), payload});
  return {};
}
// Logs the wait as "label milliseconds", e.g. "main 5000" for five seconds. When not held, the
// work goes through post(), so manual_main_loop queues it as well.
void FakeShell::after_first_load(std::string_view label, std::chrono::milliseconds at_most,
                                 std::function<void()> fn) {
  {
    Lock l(mu);
    first_load_waits.push_back(std::string(label) + " " + std::to_string(at_most.count()));
    if (hold_first_loads) {
      held_first_loads.push_back(std::move(fn));
      return;
    }
  }
  (void)post(std::move(fn));
}

// Clears the hold so later waits are not held, and swaps the held work out under the lock so it is
// posted after the lock is released.
void FakeShell::first_loads_done() {
  std::vector<std::function<void()>> held;
  {
    Lock l(mu);
    hold_first_loads = false;
    held.swap(held_first_loads);
  }
  for (auto& fn : held) (void)post(std::move(fn));
}

// The lock is released before fn runs inline, so fn and other threads can use the shell freely;
// the answer is true in both modes.
bool FakeShell::post(std::function<void()> fn) {
  {
    Lock l(mu);
    if (manual_main_loop) {
      posted.push_back(std::move(fn));
      return true;
    }
  }
  fn();
  return true;
}
// Only the first exit code is kept, but on_exit sees every request.
void FakeShell::exit(int code) {
  Lock l(mu);
  if (!exit_code) exit_code = code;
  if (on_exit) on_exit(code);
}

// When held, the newest callback replaces any earlier pending one. Otherwise the callback runs
// outside the lock, and an empty callback is skipped.
void FakeShell::message(const platform::MessageDialog& dialog, std::function<void()> on_closed) {
  {
    Lock l(mu);
    messages.push_back(dialog);
    if (hold_messages) {
      pending_message = std::move(on_closed);
      return;
    }
  }
  if (on_closed) on_closed();
}
// Always waits for the test; a second confirm replaces the first callback.
void FakeShell::confirm(const platform::ConfirmDialog& dialog,
                        std::function<void(bool)> on_answer) {
  Lock l(mu);
  confirms.push_back(dialog);
  pending_confirm = std::move(on_answer);
}
std::optional<std::string> FakeShell::pick_folder() {
  Lock l(mu);
  return folder_answer;
}
Result<std::string> FakeShell::read_text() {
  Lock l(mu);
  return clipboard_text;
}
Status FakeShell::write_text(const std::string& text) {
  Lock l(mu);
  clipboard_text = text;
  return {};
}
Status FakeShell::notify(const std::string& title, const std::string& body) {
  Lock l(mu);
  if (notify_error) return norvu_lib::make_error(*notify_error);
  notices.emplace_back(title, body);
  return {};
}
Status FakeShell::create(platform::TraySpec spec) {
  Lock l(mu);
  if (tray_error) return norvu_lib::make_error(*tray_error);
  tray = std::move(spec);
  return {};
}
// autostart_state is a Result, so a test can make the query itself fail.
Result<bool> FakeShell::is_enabled() {
  Lock l(mu);
  ++autostart_query_calls;
  return autostart_state;
}
// The call is counted even when it fails; on failure the state is left unchanged.
Status FakeShell::enable() {
  Lock l(mu);
  ++autostart_enable_calls;
  if (autostart_enable_error) return norvu_lib::make_error(*autostart_enable_error);
  autostart_state = true;
  return {};
}
Status FakeShell::disable() {
  Lock l(mu);
  ++autostart_disable_calls;
  if (autostart_disable_error) return norvu_lib::make_error(*autostart_disable_error);
  autostart_state = false;
  return {};
}
Status FakeShell::open_url(const std::string& url) {
  Lock l(mu);
  if (open_error) return norvu_lib::make_error(*open_error);
  opened_urls.push_back(url);
  return {};
}
Status FakeShell::open_path(const std::string& path) {
  Lock l(mu);
  if (open_error) return norvu_lib::make_error(*open_error);
  opened_paths.push_back(path);
  return {};
}
Status FakeShell::open_folder(const std::string& path) {
  Lock l(mu);
  if (open_error) return norvu_lib::make_error(*open_error);
  opened_folders.push_back(path);
  return {};
}
std::optional<std::vector<std::string>> FakeShell::launch_urls() {
  Lock l(mu);
  return launch;
}
Status FakeShell::register_schemes() {
  Lock l(mu);
  ++scheme_registrations;
  return {};
}
void FakeShell::on_new_url(std::function<void(const Json&)> listener) {
  Lock l(mu);
  deep_link_listener = std::move(listener);
}
void FakeShell::handle_args(const std::vector<std::string>&) {}
std::vector<std::filesystem::path> FakeShell::folders() {
  Lock l(mu);
  return shortcut_folders;
}
// The write is recorded before the failure check, so a failing write still counts:
// shortcut_fail_at = 2 fails the second write made overall. The file is truncated and holds one
// line, the title. A file that cannot be opened surfaces as a failed flush.
Status FakeShell::write(const std::filesystem::path& file, const platform::ShortcutSpec& spec) {
  Lock l(mu);
  shortcut_writes.emplace_back(file, spec);
  if (shortcut_fail_at && static_cast<int>(shortcut_writes.size()) == *shortcut_fail_at) {
    return norvu_lib::make_error("Permission denied");
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << spec.title << '\n';
  if (!out.flush()) return norvu_lib::make_error("cannot write " + file.string());
  return {};
}
// Records every attempt but never touches the file on disk.
Status FakeShell::retitle(const std::filesystem::path& file, const std::string& title) {
  Lock l(mu);
  retitles.emplace_back(file, title);
  if (std::count(retitle_fails.begin(), retitle_fails.end(), file) > 0) {
    return norvu_lib::make_error("Permission denied");
  }
  return {};
}
void FakeShell::forget(const std::string& app_id) {
  Lock l(mu);
  forgotten.push_back(app_id);
}

Result<std::optional<std::string>> FakeShell::read_text_if_any() {
  Lock l(mu);
  if (clipboard_empty) return std::optional<std::string>();
  return std::optional<std::string>(clipboard_text);
}
// Ids start at next_notice and advance only on success, so with the default the first notice is 1.
Result<uint32_t> FakeShell::show_notice(const platform::Notice& notice) {
  Lock l(mu);
  if (notify_error) return norvu_lib::make_error(*notify_error);
  const uint32_t id = next_notice++;
  open_notice_list[id] = notice;
  return id;
}
// An unknown or already closed id fails and is not recorded.
Status FakeShell::close_notice(uint32_t id) {
  Lock l(mu);
  if (open_notice_list.erase(id) == 0) return norvu_lib::make_error("no such notice");
  closed_notices.push_back(id);
  return {};
}
std::vector<uint32_t> FakeShell::open_notices() {
  Lock l(mu);
  std::vector<uint32_t> out;
  for (const auto& [id, n] : open_notice_list) out.push_back(id);
  return out;
}
// This tray setter and the two below fail until create() has stored a tray spec.
Status FakeShell::set_tooltip(const std::string& tooltip) {
  Lock l(mu);
  if (!tray) return norvu_lib::make_error("the tray icon does not exist");
  tray_tooltip = tooltip;
  return {};
}
Status FakeShell::set_icon(const platform::Icon& icon) {
  Lock l(mu);
  if (!tray) return norvu_lib::make_error("the tray icon does not exist");
  tray_icon = icon;
  return {};
}
Status FakeShell::set_visible(bool visible) {
  Lock l(mu);
  if (!tray) return norvu_lib::make_error("the tray icon does not exist");
  tray_visible = visible;
  return {};
}
Status FakeShell::show_item(const std::string& path) {
  Lock l(mu);
  if (show_item_error) return norvu_lib::make_error(*show_item_error);
  shown_items.push_back(path);
  return {};
}
// The window must exist even when facts holds an entry. An entry in facts replaces the whole
// answer; otherwise the facts are built from the window's fields.
Result<platform::WindowFacts> FakeShell::window_facts(std::string_view label) {
  Lock l(mu);
  auto* w = find(label);
  if (!w) return norvu_lib::make_error(fmt::format("window {} not found", label));
  if (auto it = facts.find(label); it != facts.end()) return it->second;
  platform::WindowFacts f;
  f.visible = w->visible;
  f.maximized = w->maximized;
  f.minimized = w->minimized;
  f.focused = w->focused;
  f.outer_size = w->outer;
  f.title = w->def.title;
  return f;
}
// Every window reports the first monitor in monitor_list; an empty list gives none, not an error.
Result<std::optional<platform::MonitorFacts>> FakeShell::window_monitor(std::string_view label) {
  Lock l(mu);
  if (!find(label)) return norvu_lib::make_error(fmt::format("window {} not found", label));
  if (monitor_list.empty()) return std::optional<platform::MonitorFacts>();
  return std::optional<platform::MonitorFacts>(monitor_list.front());
}
Result<std::optional<platform::MonitorFacts>> FakeShell::primary_monitor() {
  Lock l(mu);
  if (monitor_list.empty()) return std::optional<platform::MonitorFacts>();
  return std::optional<platform::MonitorFacts>(monitor_list.front());
}
Result<std::vector<platform::MonitorFacts>> FakeShell::monitors() {
  Lock l(mu);
  return monitor_list;
}
Result<platform::Point> FakeShell::cursor_position() {
  Lock l(mu);
  return cursor;
}
Result<bool> FakeShell::prefers_dark() {
  Lock l(mu);
  return dark;
}
// Each successful call flips maximized, so two calls restore it.
Status FakeShell::toggle_maximize(std::string_view label) {
  auto s = op(label, "toggle-maximize");
  if (s) find(label)->maximized = !find(label)->maximized;
  return s;
}
// The web view is placed at the origin and fills the window's outer size.
Result<platform::WebViewBounds> FakeShell::webview_bounds(std::string_view label) {
  Lock l(mu);
  auto* w = find(label);
  if (!w) return norvu_lib::make_error(fmt::format("window {} not found", label));
  return platform::WebViewBounds{{0, 0}, w->outer};
}
Status FakeShell::toggle_inspector(std::string_view label) {
  auto s = op(label, "inspector");
  if (s) inspector_toggles.emplace_back(label);
  return s;
}
// Records the menu and keeps only the latest callback for the test to answer.
void FakeShell::popup(std::string_view label, const std::vector<platform::MenuEntry>& entries,
                      std::function<void(Result<std::optional<std::string>>)> on_chosen) {
  Lock l(mu);
  popups.emplace_back(std::string(label), entries);
  pending_popup = std::move(on_chosen);
}
void FakeShell::pick_files(const platform::FileDialog& dialog,
                           std::function<void(std::optional<std::vector<std::string>>)> on_answer) {
  Lock l(mu);
  pickers.push_back(dialog);
  pending_picker = std::move(on_answer);
}
// The bytes are recorded before parsing, so failed decodes are listed too. sscanf must return
// exactly 2: "64x32" parses, while "64x32px" fills the trailing %c, returns 3 and fails. The pixel
// count is compared in 64 bits, e.g. 64*32 = 2048 pixels, giving 8192 RGBA bytes.
Result<platform::Icon> FakeShell::decode_image(std::string_view bytes, uint64_t max_pixels) {
  Lock l(mu);
  decoded.emplace_back(bytes);
  unsigned width = 0, height = 0;
  char rest = 0;
  const std::string text(bytes);
  if (std::sscanf(text.c_str(), "%ux%u%c", &width, &height, &rest) != 2 || width == 0 ||
      height == 0) {
    return norvu_lib::make_error("the picture cannot be read: unknown format");
  }
  if (static_cast<uint64_t>(width) * height > max_pixels) {
    return norvu_lib::make_error("the picture is too large");
  }
  platform::Icon icon;
  icon.width = width;
  icon.height = height;
  icon.rgba.assign(static_cast<std::size_t>(width) * height * 4, 7);
  return icon;
}

namespace {
// Fills nine service slots, each with the same shell object.
norvu_lib::Services services_of(FakeShell& s) {
  norvu_lib::Services out;
  out.shell = &s;
  out.dialogs = &s;
  out.clipboard = &s;
  out.notifications = &s;
  out.tray = &s;
  out.autostart = &s;
  out.opener = &s;
  out.deep_links = &s;
  out.shortcuts = &s;
  return out;
}
}  // namespace

// needs_elevation always answers false, so no elevated route is ever taken.
norvu_lib::sidecar::SupervisorConfig app_engine_config() {
  norvu_lib::sidecar::SupervisorConfig config;
  config.needs_elevation = [] { return false; };
  return config;
}

// Members initialise in declaration order, so os exists before engine uses os.services(), and app,
// declared last, is built after every subsystem it is given.
AppOver::AppOver(FakeShell& shell, std::vector<std::string> args)
    : engine(os.services(), app_engine_config()),
      app(services_of(shell), {engine, updates, packages, watchdog, threads, desktop},
          os.services(), state, context, std::move(args)) {}

AppOver::AppOver(FakeShell& shell, const platform::OsServices& services,
                 std::vector<std::string> args)
    : engine(services, app_engine_config()),
      app(services_of(shell), {engine, updates, packages, watchdog, threads, desktop}, services,
          state, context, std::move(args)) {}

// Uses its own shell member, which is declared before app and so is built by the time services_of
// reads it.
FakeApp::FakeApp(std::vector<std::string> args)
    : engine(os.services(), app_engine_config()),
      app(services_of(shell), {engine, updates, packages, watchdog, threads, desktop},
          os.services(), state, context, std::move(args)) {}

FakeApp::FakeApp(const platform::OsServices& services, std::vector<std::string> args)
    : engine(services, app_engine_config()),
      app(services_of(shell), {engine, updates, packages, watchdog, threads, desktop}, services,
          state, context, std::move(args)) {}

}  // namespace norvu_test
