// Paths, the clipboard, notifications, the updater and the link opener for the pages.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "config/context.h"
#include "config/permissions.h"
#include "desktop/startup.h"
#include "engine/sidecar.h"
#include "page_services/internal.h"
#include "page_services/path_text.h"
#include "platform/os.h"
#include "update/manager.h"

namespace norvu_lib::page_services {

namespace fs = std::filesystem;

namespace {

// The largest text the clipboard takes from a page: what one bridge message may carry.
constexpr std::size_t kMaxClipboardText = 8u << 20;

// --- paths ---

Result<fs::path> folder(Call& call, const std::string& kind) {
  auto& paths = *call.app().os().paths;
  const std::string id = call.app().context().identifier;
  // Folders the system names are returned as they are; the app's own config, data and cache
  // folders get the identifier appended, e.g. "/home/u/.local/share" with identifier "my.app"
  // gives "/home/u/.local/share/my.app". A folder the platform cannot name is an error, not an
  // empty path.
  auto need = [&](std::optional<fs::path> p) -> Result<fs::path> {
    if (!p) return make_error(fmt::format("the {} folder is unknown", kind));
    return *p;
  };
  auto under = [&](std::optional<fs::path> p) -> Result<fs::path> {
    if (!p) return make_error(fmt::format("the {} folder is unknown", kind));
    return *p / id;
  };
  using platform::UserDir;
  if (kind == "home") return need(paths.profile_dir());
  if (kind == "desktop") return need(paths.user_dir(UserDir::Desktop));
  if (kind == "document") return need(paths.user_dir(UserDir::Documents));
  if (kind == "download") return need(paths.user_dir(UserDir::Download));
  if (kind == "picture") return need(paths.user_dir(UserDir::Pictures));
  if (kind == "video") return need(paths.user_dir(UserDir::Videos));
  if (kind == "audio") return need(paths.user_dir(UserDir::Music));
  if (kind == "temp") return need(paths.user_temp_dir());
  if (kind == "appConfig") return under(paths.roaming_app_data_dir());
  // There is no roaming profile here: both are the local data folder.
  if (kind == "appData" || kind == "appLocalData") return under(paths.local_app_data_dir());
  if (kind == "appCache") return under(paths.cache_dir());
  // The log folder is the folder of the program's log file; an empty file name means it is
  // unknown.
  if (kind == "appLog") {
    const auto file = program_log_options(paths).file;
    if (file.empty()) return make_error(fmt::format("the {} folder is unknown", kind));
    return file.parent_path();
  }
  if (kind == "resource") return platform::resources_dir(paths);
  // Any other kind fails, listing the accepted names.
  return bad_arg(call, "kind",
                 fmt::format("unknown variant `{}`, expected one of `home`, `desktop`, `document`, "
                             "`download`, `picture`, `video`, `audio`, `temp`, `appConfig`, "
                             "`appData`, `appLocalData`, `appCache`, `appLog`, `resource`",
                             kind));
}

// Reads the required "path" string and answers with fn's text; the wrappers below give the
// path_text functions this shape.
template <std::string (*fn)(std::string_view)>
Result<Json> path_op(Call& call) {
  NORVU_PS_ARG(path, arg_string(call.name, call.args, "path"));
  return Json(fn(*path));
}

std::string normalize_op(std::string_view p) {
  return path_text::normalize(p);
}
std::string dirname_op(std::string_view p) {
  return path_text::dirname(p);
}
std::string extname_op(std::string_view p) {
  return path_text::extname(p);
}

// --- clipboard ---

Result<Json> read_clipboard(Call& call) {
  auto text = call.state.host.clipboard->read_text_if_any();
  if (!text) return make_error(text.error());
  // The platform answers with no text when the clipboard holds none, which the page receives as
  // null.
  return *text ? Json(**text) : Json(nullptr);
}

Result<Json> write_clipboard(Call& call) {
  NORVU_PS_ARG(text, arg_string(call.name, call.args, "text"));
  // 8 << 20 is 8388608 bytes; longer text fails before the clipboard is touched.
  if (text->size() > kMaxClipboardText) {
    return make_error(fmt::format("the text is {} bytes, more than the limit of {} bytes",
                                  text->size(), kMaxClipboardText));
  }
  Status st = call.app().clipboard().write_text(*text);
  if (!st) return make_error(st.error());
  return Json(nullptr);
}

// --- notifications ---

Result<std::vector<uint32_t>> notice_ids(const Call& call) {
  // "ids" must be present and a list; an empty list gives an empty vector.
  auto value = arg_lookup(call.name, call.args, "ids");
  if (!value) return make_error(value.error());
  if (!(*value)->is_array()) return arg_type_mismatch(call.name, "ids", **value, "a sequence");
  std::vector<uint32_t> ids;
  for (const auto& item : **value) {
    // Each element is put alone under "ids" in a fresh object so arg_u32 checks it with its own
    // rules and error text; [3, "x"] fails at "x" and the call fails with it.
    InputJson one = InputJson::object();
    one["ids"] = item;
    auto id = arg_u32(call.name, one, "ids");
    if (!id) return make_error(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// The notices still on the screen; those the user or the service closed are forgotten.
std::vector<ShownNotice> active_notices(Call& call) {
  // The platform is asked for the open ids before the lock is taken; remembered notices whose id
  // is not among them are then erased, and a copy of the rest is returned.
  const std::vector<uint32_t> open = call.state.host.notices->open_notices();
  std::lock_guard lock(call.state.mu);
  auto& notices = call.state.notices;
  notices.erase(std::remove_if(notices.begin(), notices.end(),
                               [&](const ShownNotice& n) {
                                 return std::find(open.begin(), open.end(), n.id) == open.end();
                               }),
                notices.end());
  return notices;
}

Result<Json> send_notice(Call& call) {
  NORVU_PS_ARG(title, arg_string(call.name, call.args, "title"));
  NORVU_PS_ARG(body, arg_opt_string(call.name, call.args, "body"));
  NORVU_PS_ARG(icon, arg_opt_string(call.name, call.args, "icon"));
  platform::Notice notice{*title, body->value_or(""), icon->value_or("")};
  // The notice is recorded only after it was shown, with its id, title and body; a missing body or
  // icon becomes empty text.
  auto id = call.state.host.notices->show_notice(notice);
  if (!id) return make_error(id.error());
  std::lock_guard lock(call.state.mu);
  call.state.notices.push_back({*id, notice.title, notice.body});
  return Json(*id);
}

// Each listing prunes closed notices first, then answers {id, title, body} for each one left.
Result<Json> list_active(Call& call) {
  Json out = Json::array();
  for (const auto& n : active_notices(call)) {
    out.push_back(Json{{"id", n.id}, {"title", n.title}, {"body", n.body}});
  }
  return out;
}

Result<Json> remove_active(Call& call) {
  NORVU_PS_ARG(ids, notice_ids(call));
  const auto active = active_notices(call);
  // Every id is checked before any is closed, so one unknown id closes none; a failing close stops
  // the loop and leaves the earlier ones closed.
  for (uint32_t id : *ids) {
    if (std::none_of(active.begin(), active.end(),
                     [id](const ShownNotice& n) { return n.id == id; })) {
      return make_error(fmt::format("notification {} is not active", id));
    }
  }
  for (uint32_t id : *ids) {
    Status st = call.state.host.notices->close_notice(id);
    if (!st) return make_error(st.error());
  }
  return Json(nullptr);
}

// Notices are shown at once: none ever waits to be shown.
Result<Json> cancel_pending(Call& call) {
  NORVU_PS_ARG(ids, notice_ids(call));
  // An empty list succeeds; any other fails naming its first id, in line with
  // notification.pending's always empty answer.
  if (!ids->empty()) return make_error(fmt::format("notification {} is not pending", ids->front()));
  return Json(nullptr);
}

// --- updater ---

Result<Json> update_check(Call& call) {
  // Builds an updater with std::nullopt as its second argument and asks once: null when nothing is
  // offered, else the version, with notes and pub_date as null when absent.
  auto updater = call.app().updates().build_updater(call.app(), std::nullopt);
  if (!updater) return make_error(updater.error());
  auto offered = updater->check();
  if (!offered) return make_error(offered.error());
  if (!*offered) return Json(nullptr);
  const update::Update& u = **offered;
  return Json{{"version", u.version},
              {"notes", u.notes ? Json(*u.notes) : Json(nullptr)},
              {"pub_date", u.pub_date ? Json(*u.pub_date) : Json(nullptr)}};
}

Status download(Call& call) {
  auto& manager = call.app().updates();
  // Success is judged by the update status after the call: any phase but Ready gives
  // kNoUpdateReady.
  manager.check_and_download_update(call.app());
  if (manager.update_status(call.app()).phase != update::UpdatePhase::Ready) {
    return make_error(std::string(update::kNoUpdateReady));
  }
  return {};
}

Result<Json> install(Call& call) {
  // Returns only when the install did not go ahead.
  return from_status(call.app().updates().apply_update(call.app()).status);
}

// --- link opener ---

Result<Json> open_url(Call& call) {
  NORVU_PS_ARG(url, arg_string(call.name, call.args, "url"));
  // Only a link that config::link_allowed accepts reaches the opener.
  if (!config::link_allowed(*url)) {
    return make_error(fmt::format(
        "Not allowed to open url {}: only http, https, mailto and tel addresses are opened", *url));
  }
  return from_status(call.app().opener().open_url(*url));
}

Result<Json> reveal(Call& call) {
  NORVU_PS_ARG(path, arg_string(call.name, call.args, "path"));
  const fs::path item(*path);
  // A relative path is refused before the disk is looked at.
  if (!item.is_absolute()) return make_error(fmt::format("the path {} is not absolute", *path));
  std::error_code ec;
  (void)fs::symlink_status(item, ec);
  if (ec) return make_error(fmt::format("the path {} does not exist", *path));
  auto& opener = call.app().opener();
  // When show_item reports false, the parent of the lexically normalized path is opened instead:
  // "/a/b/../c" becomes "/a/c" and opens "/a", while for "/a/dir/" the parent is "/a/dir" itself.
  if (opener.show_item(*path)) return Json(nullptr);
  // No file manager took the request: its folder in the folder handler instead.
  return from_status(opener.open_folder(item.lexically_normal().parent_path().string()));
}

// Every channel operation fails with the same message.
Result<Json> unsupported_channels(Call&) {
  return make_error(std::string(kChannelsUnsupported));
}

}  // namespace

void add_system_operations(std::vector<Operation>& out) {
  const Operation rows[] = {
      {"path.resolve", Runs::Main,
       [](Call& c) -> Result<Json> {
         // kind picks a folder through folder(), answered as text.
         NORVU_PS_ARG(kind, arg_string(c.name, c.args, "kind"));
         NORVU_PS_ARG(dir, folder(c, *kind));
         return Json(dir->string());
       }},
      {"path.normalize", Runs::Main, path_op<normalize_op>},
      {"path.join", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(parts, arg_strings(c.name, c.args, "paths"));
         return Json(path_text::join(*parts));
       }},
      {"path.dirname", Runs::Main, path_op<dirname_op>},
      {"path.extname", Runs::Main, path_op<extname_op>},
      {"path.basename", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(path, arg_string(c.name, c.args, "path"));
         NORVU_PS_ARG(ext, arg_opt_string(c.name, c.args, "ext"));
         // An absent or null ext takes the one-argument basename, so no suffix is stripped.
         if (*ext) return Json(path_text::basename(*path, **ext));
         return Json(path_text::basename(*path));
       }},
      {"path.isAbsolute", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(path, arg_string(c.name, c.args, "path"));
         return Json(path_text::is_absolute(*path));
       }},
      // The clipboard's owner may be another program, whose answer the main thread must not wait
      // for.
      {"clipboard.readText", Runs::Task, read_clipboard},
      {"clipboard.writeText", Runs::Task, write_clipboard},
      // The page got here through the permission tables, which grant it notifications.
      {"notification.isPermissionGranted", Runs::Main,
       [](Call&) -> Result<Json> { return Json(true); }},
      {"notification.requestPermission", Runs::Main,
       [](Call&) -> Result<Json> { return Json("granted"); }},
      {"notification.send", Runs::Task, send_notice},
      {"notification.pending", Runs::Main, [](Call&) -> Result<Json> { return Json::array(); }},
      {"notification.active", Runs::Main, list_active},
      {"notification.cancel", Runs::Main, cancel_pending},
      {"notification.removeActive", Runs::Task, remove_active},
      {"notification.createChannel", Runs::Main, unsupported_channels},
      {"notification.removeChannel", Runs::Main, unsupported_channels},
      {"notification.channels", Runs::Main, unsupported_channels},
      {"updater.check", Runs::Task, update_check},
      {"updater.download", Runs::Task,
       [](Call& c) -> Result<Json> { return from_status(download(c)); }},
      {"updater.install", Runs::Task, install},
      {"updater.downloadAndInstall", Runs::Task,
       [](Call& c) -> Result<Json> {
         // install runs only when the download left an update Ready; otherwise the download's
         // error is the reply.
         if (Status st = download(c); !st) return make_error(st.error());
         return install(c);
       }},
      {"opener.openUrl", Runs::Task, open_url},
      {"opener.revealItemInDir", Runs::Task, reveal},
  };
  out.insert(out.end(), std::begin(rows), std::end(rows));
}

}  // namespace norvu_lib::page_services
