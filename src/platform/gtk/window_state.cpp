#include "platform/gtk/window_state.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace norvu_lib::platform::gtk {

namespace {

// Sizes outside this range come from a damaged or foreign file and would make the window unusable.
constexpr int kMaxSide = 32768;
// A few entries of three numbers each. The cap bounds what a damaged or hostile file can cost every
// start (the file is read on the main thread before the watchdog runs).
constexpr std::size_t kMaxFileBytes = 8 << 20;

bool valid_side(const InputJson& v) {
  return v.is_number_integer() && v.get<long long>() > 0 && v.get<long long>() <= kMaxSide;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;  // none yet: the first start
  auto text = read_file(file_, kMaxFileBytes);
  if (!text) {
    log::warn(log::kLib, "window state file {} is unreadable ({}); starting without it",
              file_.string(), text.error());
    return;
  }
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) {
    if (!text->empty()) {
      log::warn(log::kLib, "window state file {} is unreadable ({}); starting without it",
                file_.string(), doc ? "not a JSON object" : doc.error());
    }
    return;
  }
  for (auto& [label, v] : doc->items()) {
    if (!v.is_object() || !valid_side(v.value("width", InputJson())) ||
        !valid_side(v.value("height", InputJson()))) {
      continue;
    }
    Entry e;
    e.width = v["width"].get<int>();
    e.height = v["height"].get<int>();
    const InputJson m = v.value("maximized", InputJson(false));
    e.maximized = m.is_boolean() && m.get<bool>();
    entries_.emplace_hint(entries_.end(), label, e);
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
  // The sorted form: each insert is a lookup in a sorted map, where the ordered form would search
  // every earlier label.
  InputJson doc = InputJson::object();
  for (const auto& [l, e] : entries_) {
    doc.emplace(l, InputJson{{"width", e.width}, {"height", e.height}, {"maximized", e.maximized}});
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto st = write_replacing(file_, doc.dump(2), 0600); !st) {
    return make_error(fmt::format("cannot replace {}: {}", file_.string(), st.error()));
  }
  return {};
}

}  // namespace norvu_lib::platform::gtk
