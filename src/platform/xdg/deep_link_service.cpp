#include "platform/xdg/deep_link_service.h"

#include <fmt/format.h>

#include <chrono>

#include "common/files.h"
#include "common/text.h"
#include "platform/xdg/desktop_entry.h"

namespace norvu_lib::platform::posix {

namespace fs = std::filesystem;

namespace {

constexpr auto kXdgMimeTimeout = std::chrono::seconds(10);
// Both files hold a few lines; a larger one is read as not naming us, and xdg-mime decides.
constexpr std::size_t kMaxListBytes = 1 << 20;

}  // namespace

DeepLinkService::DeepLinkService(const OsServices& os, fs::path exe, std::vector<std::string> args,
                                 std::string scheme, std::string name, LinkRule link_of)
    : os_(os),
      exe_(std::move(exe)),
      scheme_(std::move(scheme)),
      name_(std::move(name)),
      link_of_(std::move(link_of)) {
  // The launch link is recorded before anyone listens; the setup step asks for it.
  current_ = link_of_(args);
}

std::optional<std::vector<std::string>> DeepLinkService::launch_urls() {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  return std::vector<std::string>{*current_};
}

void DeepLinkService::on_new_url(std::function<void(const Json&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void DeepLinkService::handle_args(const std::vector<std::string>& args) {
  auto link = link_of_(args);
  if (!link) return;
  std::function<void(const Json&)> listener;
  {
    std::lock_guard lock(mu_);
    current_ = link;
    listener = listener_;
  }
  // Delivered within this call, before the caller goes on to its own handling of the launch.
  if (listener) listener(Json::array({*link}));
}

Result<std::string> DeepLinkService::exec_value(const fs::path& exe) {
  const std::string& p = exe.native();
  if (p.empty()) return make_error("the program path is empty");
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7F)
      return make_error("the program path holds a control character: " + p);
  }
  return desktop_entry::quote_exec_arg(p) + " %u";
}

Result<std::string> DeepLinkService::exec_line(const fs::path& exe) {
  auto value = exec_value(exe);
  if (!value) return value;
  return desktop_entry::escape_value(*value);
}

std::optional<fs::path> DeepLinkService::handler_file() const {
  auto data = os_.paths->local_app_data_dir();
  if (!data) return std::nullopt;
  return *data / "applications" / std::string(kHandlerFileName);
}

bool DeepLinkService::names_default(std::string_view mimeapps, std::string_view mime,
                                    std::string_view desktop_file) {
  bool in_defaults = false;
  while (!mimeapps.empty()) {
    const auto end = mimeapps.find('\n');
    const std::string_view line = trim(mimeapps.substr(0, end));
    mimeapps.remove_prefix(end == std::string_view::npos ? mimeapps.size() : end + 1);
    if (line.starts_with('[')) {
      in_defaults = line == "[Default Applications]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_defaults || eq == std::string_view::npos || trim(line.substr(0, eq)) != mime) {
      continue;
    }
    // Only the first line of the type counts, as for the readers.
    const std::string_view value = line.substr(eq + 1);
    return trim(value.substr(0, value.find(';'))) == desktop_file;
  }
  return false;
}

Status DeepLinkService::register_schemes() {
  auto file = handler_file();
  if (!file) return make_error("Cannot find home directory");
  auto exec = exec_value(exe_);
  if (!exec) return make_error(exec.error());
  const std::string mime = "x-scheme-handler/" + scheme_;
  const desktop_entry::Keys keys = {{"Type", "Application"}, {"Name", name_},
                                    {"Exec", *exec},         {"Terminal", "false"},
                                    {"NoDisplay", "true"},   {"MimeType", mime + ";"}};
  // The same file as last time is left alone: every start would otherwise rewrite it.
  auto wanted = desktop_entry::text(keys);
  if (!wanted) return make_error(wanted.error());
  auto present = read_file(*file, kMaxListBytes);
  if (!present || *present != *wanted) {
    if (auto st = desktop_entry::write(*file, keys); !st) return st;
  }

  if (auto config = os_.paths->roaming_app_data_dir()) {
    auto list = read_file(*config / "mimeapps.list", kMaxListBytes);
    if (list && names_default(*list, mime, kHandlerFileName)) return {};
  }

  // Without xdg-mime the file alone still registers the handler for desktops that read it.
  auto xdg_mime = os_.spawn->find_in_path("xdg-mime", os_.env->get("PATH").value_or(""));
  if (!xdg_mime) return {};
  ProcessSpec spec;
  spec.program = *xdg_mime;
  spec.args = {"default", std::string(kHandlerFileName), mime};
  spec.env = os_.env->snapshot();
  spec.in = spec.out = spec.err = StdStream::null();
  auto ended = run_to_end(*os_.spawn, spec, kXdgMimeTimeout);
  if (!ended) return make_error(ended.error());
  if (ended->signaled) {
    return make_error(fmt::format("{} ended by signal {}", xdg_mime->string(), ended->code));
  }
  if (ended->code != 0) {
    return make_error(fmt::format("{} failed with exit code {}", xdg_mime->string(), ended->code));
  }
  return {};
}

}  // namespace norvu_lib::platform::posix
