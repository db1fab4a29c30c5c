// Result types shared by both programs: a value or an error text, never an
// exception across a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qm {

// An error text. Converts implicitly into any Result<T> or Status, so a
// function can `return Err("...")`.
struct Err {
  std::string text;
  explicit Err(std::string t) : text(std::move(t)) {}
};

// Success or an error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Err e) : error_(std::move(e.text)), ok_(false) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return ok_; }
  // The error text; empty for a success.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool ok_ = true;
};

// A value of type T or an error text.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}    // NOLINT

  bool ok() const { return v_.index() == 0; }
  // Requires ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Requires !ok().
  const std::string& error() const { return std::get<1>(v_); }
  // The error as a Status (or success).
  Status status() const { return ok() ? Status::Ok() : Status(Err(error())); }

 private:
  std::variant<T, std::string> v_;
};

}  // namespace qm
