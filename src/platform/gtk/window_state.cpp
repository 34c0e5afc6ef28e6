#include "platform/gtk/window_state.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace norvu_lib::platform::gtk {

namespace {

// Sizes outside this range come from a damaged or foreign file and would make the window unusable.
constexpr int kMaxSide = 32768;
// A few entries of three numbers each; anything this large is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

bool valid_side(const Json& v) {
  return v.is_number_integer() && v.get<long long>() > 0 && v.get<long long>() <= kMaxSide;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto text = read_file(file_, kMaxFileBytes);
  if (!text) return;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    if (!text->empty()) {
      log::warn(log::kLib, "window state file {} is unreadable; starting without it",
                file_.string());
    }
    return;
  }
  for (auto& [label, v] : doc.items()) {
    if (!v.is_object() || !valid_side(v.value("width", Json())) ||
        !valid_side(v.value("height", Json()))) {
      continue;
    }
    Entry e;
    e.width = v["width"].get<int>();
    e.height = v["height"].get<int>();
    const Json m = v.value("maximized", Json(false));
    e.maximized = m.is_boolean() && m.get<bool>();
    entries_[label] = e;
  }
}

std::optional<WindowStateStore::Entry> WindowStateStore::get(std::string_view label) const {
  auto it = entries_.find(label);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Status WindowStateStore::put(const std::string& label, const Entry& entry) {
  entries_[label] = entry;
  if (file_.empty()) return {};
  Json doc = Json::object();
  for (const auto& [l, e] : entries_) {
    doc[l] = Json{{"width", e.width}, {"height", e.height}, {"maximized", e.maximized}};
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto st = write_replacing(file_, doc.dump(2), 0600); !st) {
    return make_error(fmt::format("cannot replace {}: {}", file_.string(), st.error()));
  }
  return {};
}

}  // namespace norvu_lib::platform::gtk
