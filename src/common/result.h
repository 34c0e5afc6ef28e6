/*
 * Result<T> keeps either the value (variant index 0) or an Error (index 1). Result<void>, named
 * Status, keeps only an Error and a flag. A caller tests ok() or the bool conversion before
 * reading value(), operator* or operator->, because std::get on the other alternative throws
 * std::bad_variant_access; error() is read only after a failure.
 */
#pragma once
// Errors as values: an operation gives its value or the error's message text.

#include <string>
#include <utility>
#include <variant>

namespace norvu_lib {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) {
  return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit so a function returning Result<T> can `return value;` or
  // `return make_error(...);` directly.
  Result(T value)
      : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err)
      : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // A default-made Status is a success with an empty message; only this constructor clears ok_.
  Result(Error err) : err_(std::move(err)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return err_.message; }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace norvu_lib
