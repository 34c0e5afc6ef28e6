#include "support/fake_shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace norvu_test {

using Lock = std::lock_guard<std::recursive_mutex>;

void FakeShell::add_window(const std::string& label, bool visible) {
  Lock l(mu);
  FakeWindow w;
  w.def.label = label;
  w.visible = visible;
  windows[label] = w;
}

std::vector<EmittedEvent> FakeShell::events_named(const std::string& name) const {
  Lock l(mu);
  std::vector<EmittedEvent> out;
  for (const auto& e : events) {
    if (e.event == name) out.push_back(e);
  }
  return out;
}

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

FakeWindow* FakeShell::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : &it->second;
}

Status FakeShell::op(std::string_view label, const std::string& name) {
  Lock l(mu);
  auto* w = find(label);
  if (!w) return norvu_lib::make_error(fmt::format("window {} not found", label));
  if (fail_window_ops) return norvu_lib::make_error("window operation failed");
  w->ops.push_back(name);
  return {};
}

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

std::vector<std::string> FakeShell::window_labels() {
  Lock l(mu);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows) out.push_back(label);
  return out;
}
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
Status FakeShell::center(std::string_view label) {
  return op(label, "center");
}
Status FakeShell::set_size(std::string_view label, platform::Size size) {
  auto s = op(label, fmt::format("size {}x{}", size.width, size.height));
  if (s) find(label)->outer = size;
  return s;
}
Status FakeShell::close(std::string_view label) {
  Lock l(mu);
  if (!find(label)) return norvu_lib::make_error("no window");
  windows.erase(windows.find(label));
  return {};
}
Status FakeShell::navigate(std::string_view label, const std::string& url) {
  auto s = op(label, "navigate " + url);
  if (s) {
    Lock l(mu);
    find(label)->url = url;
    navigations.push_back(std::string(label) + " " + url);
  }
  return s;
}
Status FakeShell::eval(std::string_view label, const std::string& script) {
  auto s = op(label, "eval");
  if (s) {
    Lock l(mu);
    find(label)->scripts.push_back(script);
  }
  return s;
}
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
void FakeShell::exit(int code) {
  Lock l(mu);
  if (!exit_code) exit_code = code;
  if (on_exit) on_exit(code);
}

void FakeShell::message(const platform::MessageDialog& dialog, std::function<void()> on_closed) {
  {
    Lock l(mu);
    messages.push_back(dialog);
  }
  if (on_closed) on_closed();
}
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
Result<bool> FakeShell::is_enabled() {
  Lock l(mu);
  ++autostart_query_calls;
  return autostart_state;
}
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

namespace {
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

AppOver::AppOver(FakeShell& shell, std::vector<std::string> args)
    : app(services_of(shell), state, context, std::move(args)) {}

FakeApp::FakeApp(std::vector<std::string> args)
    : app(services_of(shell), state, context, std::move(args)) {}

}  // namespace norvu_test
