// Placeholder so the executable links while the shell is being built.
#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>

namespace norvu_lib::platform::gtk {

namespace {
Error not_built() {
  return make_error("not built yet");
}
}  // namespace

struct GtkShell::Impl {
  Options options;
};

bool GtkShell::init(int* argc, char*** argv) {
  return gtk_init_check(argc, argv);
}
GtkShell::GtkShell(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
GtkShell::~GtkShell() = default;
int GtkShell::run(const std::function<Status()>&) {
  return 1;
}
Status GtkShell::create_window(const WindowDef&) {
  return not_built();
}
bool GtkShell::window_exists(std::string_view) {
  return false;
}
Status GtkShell::show(std::string_view) {
  return not_built();
}
Status GtkShell::hide(std::string_view) {
  return not_built();
}
Status GtkShell::unminimize(std::string_view) {
  return not_built();
}
Status GtkShell::set_focus(std::string_view) {
  return not_built();
}
Status GtkShell::center(std::string_view) {
  return not_built();
}
Status GtkShell::set_size(std::string_view, Size) {
  return not_built();
}
Status GtkShell::close(std::string_view) {
  return not_built();
}
Status GtkShell::navigate(std::string_view, const std::string&) {
  return not_built();
}
Status GtkShell::eval(std::string_view, const std::string&) {
  return not_built();
}
Result<bool> GtkShell::is_visible(std::string_view) {
  return not_built();
}
Result<bool> GtkShell::is_minimized(std::string_view) {
  return not_built();
}
Result<bool> GtkShell::is_maximized(std::string_view) {
  return not_built();
}
Result<std::optional<MonitorInfo>> GtkShell::current_monitor(std::string_view) {
  return not_built();
}
Result<Size> GtkShell::outer_size(std::string_view) {
  return not_built();
}
Status GtkShell::open_devtools(std::string_view) {
  return not_built();
}
Status GtkShell::emit_all(std::string_view, const Json&) {
  return not_built();
}
Status GtkShell::emit_to(std::string_view, std::string_view, const Json&) {
  return not_built();
}
bool GtkShell::post(std::function<void()>) {
  return false;
}
bool GtkShell::is_main_thread() const {
  return false;
}
void GtkShell::exit(int) {}
void GtkShell::confirm(const ConfirmDialog&, std::function<void(bool)>) {}
std::optional<std::string> GtkShell::pick_folder() {
  return std::nullopt;
}
Result<std::string> GtkShell::read_text() {
  return not_built();
}
Status GtkShell::write_text(const std::string&) {
  return not_built();
}
Status GtkShell::notify(const std::string&, const std::string&) {
  return not_built();
}
Status GtkShell::create(TraySpec) {
  return not_built();
}
Status GtkShell::open_url(const std::string&) {
  return not_built();
}
Status GtkShell::open_path(const std::string&) {
  return not_built();
}

}  // namespace norvu_lib::platform::gtk
