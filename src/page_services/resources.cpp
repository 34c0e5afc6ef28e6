// Handles a page holds (pictures and menus), the popup menu and the tray item.

#include <fmt/format.h>

#include <filesystem>

#include "common/files.h"
#include "common/minisign.h"
#include "page_services/internal.h"

namespace norvu_lib::page_services {

namespace {

using platform::Icon;
using platform::MenuEntry;
using Menu = std::vector<MenuEntry>;

// A page's pictures and menus live in this process's memory until the page lets go of them; the
// bounds keep one page from taking it all.
constexpr std::size_t kMaxImageFileBytes = 32u << 20;
constexpr uint64_t kMaxImagePixels = 4096ull * 4096ull;
// Counted per window label and page together, pictures and menus alike.
constexpr std::size_t kMaxResourcesPerPage = 1024;
// Counted across the whole tree of one menu, submenus included.
constexpr std::size_t kMaxMenuEntries = 1000;
constexpr int kMaxMenuDepth = 8;

// Under the state's lock, counts what this caller's label and page already hold and refuses once
// that reaches 1024; the id is then taken from next_rid under the same lock, so concurrent stores
// get different ids. The value is kept behind a pointer to a const Resource and is never edited in
// place.
Result<uint32_t> store(Call& call, std::variant<Icon, Menu> value) {
  std::lock_guard lock(call.state.mu);
  std::size_t held = 0;
  for (const auto& [rid, r] : call.state.resources) {
    if (r->label == call.caller.label && r->page == call.caller.page) ++held;
  }
  if (held >= kMaxResourcesPerPage) {
    return make_error(
        fmt::format("the page holds {} resources already; close some before making more", held));
  }
  const uint32_t rid = call.state.next_rid++;
  call.state.resources.emplace(rid, std::make_shared<const Resource>(Resource{
                                        call.caller.label, call.caller.page, std::move(value)}));
  return rid;
}

// Replaces a resource of the calling page with a value of the same kind.
template <class T>
Status replace(Call& call, uint32_t rid, T value) {
  // A new const Resource takes the slot instead of the old one being changed, so a pointer already
  // handed out by own_resource keeps the value it had; the id stays the same.
  std::lock_guard lock(call.state.mu);
  auto it = find_own(call, rid);
  if (it == call.state.resources.end())
    return make_error(fmt::format("resource {} not found", rid));
  if (!std::holds_alternative<T>(it->second->value)) {
    return make_error(
        fmt::format("resource {} is not a {}", rid, std::is_same_v<T, Icon> ? "picture" : "menu"));
  }
  it->second = std::make_shared<const Resource>(
      Resource{call.caller.label, call.caller.page, std::move(value)});
  return {};
}

Status drop(Call& call, uint32_t rid, bool menus_only) {
  std::lock_guard lock(call.state.mu);
  auto it = find_own(call, rid);
  if (it == call.state.resources.end())
    return make_error(fmt::format("resource {} not found", rid));
  if (menus_only && !std::holds_alternative<Menu>(it->second->value)) {
    return make_error(fmt::format("resource {} is not a menu", rid));
  }
  call.state.resources.erase(it);
  return {};
}

// Looks the id up through own_resource, then fails with "is not a picture" or "is not a menu" when
// the stored value is of the other kind.
template <class T>
Result<std::shared_ptr<const Resource>> own_of_kind(Call& call, uint32_t rid) {
  auto r = own_resource(call, rid);
  if (!r) return make_error(r.error());
  if (!std::holds_alternative<T>((*r)->value)) {
    return make_error(
        fmt::format("resource {} is not a {}", rid, std::is_same_v<T, Icon> ? "picture" : "menu"));
  }
  return r;
}

Result<Json> image_reply(Call& call, Result<Icon> decoded) {
  if (!decoded) return make_error(decoded.error());
  // The size is copied before the Icon is moved into the store.
  const uint32_t width = decoded->width;
  const uint32_t height = decoded->height;
  auto rid = store(call, std::move(*decoded));
  if (!rid) return make_error(rid.error());
  return Json{{"rid", *rid}, {"width", width}, {"height", height}};
}

Result<Json> image_from_bytes(Call& call) {
  NORVU_PS_ARG(text, arg_string(call.name, call.args, "bytes"));
  // Checked on the base64 text before decoding, as four characters per three bytes plus one padded
  // group: kMaxImageFileBytes / 3 * 4 + 4 is 44739244 characters.
  if (text->size() > kMaxImageFileBytes / 3 * 4 + 4) {
    return make_error(
        fmt::format("the picture is larger than the limit of {} bytes", kMaxImageFileBytes));
  }
  auto bytes = minisign::decode_base64(*text);
  if (!bytes) return bad_arg(call, "bytes", bytes.error());
  return image_reply(call, call.state.host.images->decode_image(*bytes, kMaxImagePixels));
}

Result<Json> image_from_path(Call& call) {
  NORVU_PS_ARG(path, arg_string(call.name, call.args, "path"));
  // A relative path is refused; read_file gets the same byte limit the base64 form is held to.
  if (!std::filesystem::path(*path).is_absolute()) {
    return make_error(fmt::format("the path {} is not absolute", *path));
  }
  auto bytes = read_file(*path, kMaxImageFileBytes);
  if (!bytes) return make_error(fmt::format("cannot read {}: {}", *path, bytes.error()));
  return image_reply(call, call.state.host.images->decode_image(*bytes, kMaxImagePixels));
}

Result<Json> image_rgba(Call& call) {
  NORVU_PS_ARG(rid, arg_u32(call.name, call.args, "rid"));
  NORVU_PS_ARG(image, own_of_kind<Icon>(call, *rid));
  // Answers the stored RGBA bytes as base64 text.
  const auto& rgba = std::get<Icon>((*image)->value).rgba;
  return Json(minisign::encode_base64(
      std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size())));
}

Result<Json> image_size(Call& call) {
  NORVU_PS_ARG(rid, arg_u32(call.name, call.args, "rid"));
  NORVU_PS_ARG(image, own_of_kind<Icon>(call, *rid));
  const Icon& icon = std::get<Icon>((*image)->value);
  return Json{{"width", icon.width}, {"height", icon.height}};
}

// --- menus ---

struct MenuDecoder {
  const Call& call;
  // Entries decoded so far across every level, so the entry limit bounds the whole tree, not each
  // submenu.
  std::size_t count = 0;

  Error fault(std::string_view detail) const { return bad_arg(call, "items", detail); }

  // The top list is depth 1 and each submenu one more, so depth 9 is refused even for an empty
  // list; the type check comes first.
  Result<Menu> items(const InputJson& value, int depth) {
    if (!value.is_array()) return arg_type_mismatch(call.name, "items", value, "a sequence");
    if (depth > kMaxMenuDepth) {
      return fault(fmt::format("menus nest at most {} levels deep", kMaxMenuDepth));
    }
    Menu out;
    for (const auto& item : value) {
      if (++count > kMaxMenuEntries) {
        return fault(fmt::format("a menu has at most {} entries", kMaxMenuEntries));
      }
      auto entry = one(item, depth);
      if (!entry) return make_error(entry.error());
      out.push_back(std::move(*entry));
    }
    return out;
  }

  Result<MenuEntry> one(const InputJson& item, int depth) {
    if (!item.is_object()) return arg_type_mismatch(call.name, "items", item, "a map");
    MenuEntry e;
    auto field = [&](const char* key, auto check,
                     const char* expected) -> Result<const InputJson*> {
      auto it = item.find(key);
      // A missing or null key yields a null pointer rather than an error, so optional fields keep
      // what MenuEntry starts with.
      if (it == item.end() || it->is_null()) return static_cast<const InputJson*>(nullptr);
      if (!check(*it)) return arg_type_mismatch(call.name, "items", *it, expected);
      return &*it;
    };
    auto is_string = [](const InputJson& v) { return v.is_string(); };
    auto is_bool = [](const InputJson& v) { return v.is_boolean(); };
    auto is_array = [](const InputJson& v) { return v.is_array(); };
    NORVU_PS_ARG(separator, field("separator", is_bool, "a boolean"));
    e.separator = *separator && (*separator)->get<bool>();
    // A separator returns before any other field is read, so its other keys are neither checked
    // nor kept.
    if (e.separator) return e;
    NORVU_PS_ARG(id, field("id", is_string, "a string"));
    NORVU_PS_ARG(text, field("text", is_string, "a string"));
    NORVU_PS_ARG(enabled, field("enabled", is_bool, "a boolean"));
    NORVU_PS_ARG(checked, field("checked", is_bool, "a boolean"));
    NORVU_PS_ARG(sub, field("items", is_array, "a sequence"));
    if (*text == nullptr) return fault("a menu entry needs a text");
    e.text = (*text)->get<std::string>();
    if (*id != nullptr) e.id = (*id)->get<std::string>();
    if (*enabled != nullptr) e.enabled = (*enabled)->get<bool>();
    if (*checked != nullptr) e.checked = (*checked)->get<bool>();
    if (*sub != nullptr) {
      auto children = items(**sub, depth + 1);
      if (!children) return make_error(children.error());
      e.items = std::move(*children);
    }
    // Only an entry without children needs an id; an entry whose "items" is an empty list counts
    // as childless and is refused without one.
    if (*id == nullptr && e.items.empty()) {
      return fault(fmt::format("the menu entry {} needs an id", e.text));
    }
    return e;
  }
};

Result<Menu> menu_items(const Call& call) {
  auto value = arg_lookup(call.name, call.args, "items");
  if (!value) return make_error(value.error());
  MenuDecoder decoder{call};
  return decoder.items(**value, 1);
}

Result<Json> menu_create(Call& call) {
  NORVU_PS_ARG(items, menu_items(call));
  NORVU_PS_ARG(rid, store(call, std::move(*items)));
  return Json(*rid);
}

Result<Json> menu_set_items(Call& call) {
  NORVU_PS_ARG(rid, arg_u32(call.name, call.args, "rid"));
  NORVU_PS_ARG(items, menu_items(call));
  Status replaced = replace<Menu>(call, *rid, std::move(*items));
  if (!replaced) return make_error(replaced.error());
  return Json(nullptr);
}

// Replies from the popup's callback, not on return: a menu error is passed on, a chosen entry's id
// becomes a string and a dismissed menu gives null.
void menu_popup(Call& call, Reply reply) {
  NORVU_PS_ARG_REPLY(rid, arg_u32(call.name, call.args, "rid"), reply);
  NORVU_PS_ARG_REPLY(menu, own_of_kind<Menu>(call, *rid), reply);
  call.state.host.menus->popup(call.caller.label, std::get<Menu>((*menu)->value),
                               [reply](Result<std::optional<std::string>> chosen) {
                                 if (!chosen) {
                                   reply(make_error(chosen.error()));
                                 } else if (*chosen) {
                                   reply(Json(**chosen));
                                 } else {
                                   reply(Json(nullptr));
                                 }
                               });
}

// --- the tray item ---

Result<Json> tray_set_tooltip(Call& call) {
  // The lookup fails the call when the key is absent, so a page must name the tooltip; an empty
  // value from arg_opt_string then reaches set_tooltip as the empty text.
  NORVU_PS_ARG(lookup, arg_lookup(call.name, call.args, "tooltip"));
  NORVU_PS_ARG(tooltip, arg_opt_string(call.name, call.args, "tooltip"));
  return from_status(call.app().tray().set_tooltip(tooltip->value_or("")));
}

Result<Json> tray_set_icon(Call& call) {
  NORVU_PS_ARG(rid, arg_u32(call.name, call.args, "rid"));
  // Only a picture the calling page owns can become the tray icon.
  NORVU_PS_ARG(image, own_of_kind<Icon>(call, *rid));
  return from_status(call.app().tray().set_icon(std::get<Icon>((*image)->value)));
}

Result<Json> tray_set_visible(Call& call) {
  NORVU_PS_ARG(visible, arg_bool(call.name, call.args, "visible"));
  return from_status(call.app().tray().set_visible(*visible));
}

}  // namespace

void add_resource_operations(std::vector<Operation>& out) {
  // menu.popup gives no direct handler and the reply-taking menu_popup instead, since its answer
  // arrives after the user picks or dismisses.
  const Operation rows[] = {
      // Decoding and encoding pictures takes a while for large ones.
      {"image.fromBytes", Runs::Task, image_from_bytes},
      {"image.fromPath", Runs::Task, image_from_path},
      {"image.rgba", Runs::Task, image_rgba},
      {"image.size", Runs::Main, image_size},
      {"menu.create", Runs::Main, menu_create},
      {"menu.setItems", Runs::Main, menu_set_items},
      {"menu.popup", Runs::Main, nullptr, menu_popup},
      {"menu.remove", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(rid, arg_u32(c.name, c.args, "rid"));
         return from_status(drop(c, *rid, /*menus_only=*/true));
       }},
      {"tray.setTooltip", Runs::Main, tray_set_tooltip},
      {"tray.setIcon", Runs::Main, tray_set_icon},
      {"tray.setVisible", Runs::Main, tray_set_visible},
      {"resources.close", Runs::Main,
       [](Call& c) -> Result<Json> {
         NORVU_PS_ARG(rid, arg_u32(c.name, c.args, "rid"));
         return from_status(drop(c, *rid, /*menus_only=*/false));
       }},
  };
  out.insert(out.end(), std::begin(rows), std::end(rows));
}

}  // namespace norvu_lib::page_services
