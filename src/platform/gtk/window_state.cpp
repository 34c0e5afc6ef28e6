#include "platform/gtk/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "lib/log.h"

namespace norvu_lib::platform::gtk {

namespace {

// Sizes outside this range come from a damaged or foreign file and would make the window unusable.
constexpr int kMaxSide = 32768;

bool valid_side(const Json& v) {
  return v.is_number_integer() && v.get<long long>() > 0 && v.get<long long>() <= kMaxSide;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  Json doc = Json::parse(ss.str(), nullptr, false);
  if (!doc.is_object()) {
    if (!ss.str().empty()) {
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
  const std::string text = doc.dump(2);
  const std::filesystem::path tmp = file_.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return make_error(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno)));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return make_error(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(err)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return make_error(fmt::format("cannot replace {}: {}", file_.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace norvu_lib::platform::gtk
