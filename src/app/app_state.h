#pragma once
// The shared application state: four fields, each behind its own mutex. A holder only copies,
// replaces, appends to or drains a value and never takes a second of these locks meanwhile.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvu_lib {

// Target of the smart clipboard relay. Custom carries the target's name.
struct ClipboardMode {
  enum class Kind { Disabled, ChatGPT, Gemini, Custom };
  Kind kind = Kind::Disabled;
  std::string custom;  // only for Custom
  bool operator==(const ClipboardMode&) const = default;
};

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  T take() {
    std::lock_guard lock(mu_);
    T out = std::move(value_);
    value_ = T{};
    return out;
  }
  // Changes the value in place under the lock (an append); fn takes no other lock.
  template <class F>
  void update(F&& fn) {
    std::lock_guard lock(mu_);
    fn(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

struct AppState {
  Locked<std::optional<std::string>> workspace_path;
  Locked<ClipboardMode> clipboard_mode;
  Locked<std::vector<std::string>> pending_deep_links;
  Locked<std::optional<uint16_t>> sidecar_port;
};

}  // namespace norvu_lib
