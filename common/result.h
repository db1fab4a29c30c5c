// Result types shared by both programs: a value or an error, never an
// exception across a module boundary. An error is its display text plus an
// optional kind, the errno that caused it (0 when it has none), so a caller
// can tell "not there" from other failures without parsing the text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qm {

// An error text and its kind. Converts implicitly into any Result<T> or
// Status, so a function can `return Err("...")`.
struct Err {
  std::string text;
  int code = 0;  // the errno behind the error; 0: none
  explicit Err(std::string t, int errnum = 0) : text(std::move(t)), code(errnum) {}
};

// Success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Err e) : error_(std::move(e.text)), code_(e.code), ok_(false) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return ok_; }
  // The error text; empty for a success.
  const std::string& error() const { return error_; }
  // The errno behind the error; 0 for a success or an error without one.
  int code() const { return code_; }

 private:
  std::string error_;
  int code_ = 0;
  bool ok_ = true;
};

// A value of type T or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}         // NOLINT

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
  const std::string& error() const { return std::get<1>(v_).text; }
  // The errno behind the error; 0 for a success or an error without one.
  int code() const { return ok() ? 0 : std::get<1>(v_).code; }
  // The error as a Status (or success).
  Status status() const { return ok() ? Status::Ok() : Status(std::get<1>(v_)); }

 private:
  std::variant<T, Err> v_;
};

// The error of a failed Status or Result<T>, kind included, to hand on as
// another Result's error. Requires !r.ok().
template <class R>
Err error_of(const R& r) {
  return Err(r.error(), r.code());
}

}  // namespace qm

// Returns the error of `expr` (a Status or Result<T>) from the enclosing
// function when it failed; its text and kind are passed on unchanged.
#define QM_RETURN_IF_ERROR(expr)                                   \
  do {                                                             \
    const auto& qm_return_if_error_ = (expr);                      \
    if (!qm_return_if_error_.ok()) return ::qm::error_of(qm_return_if_error_); \
  } while (0)

#define QM_RESULT_CONCAT_INNER_(a, b) a##b
#define QM_RESULT_CONCAT_(a, b) QM_RESULT_CONCAT_INNER_(a, b)

// `lhs = value of expr` (a Result<T>), or returns its error from the
// enclosing function. `lhs` may declare: QM_ASSIGN_OR_RETURN(auto fd, open_it());
#define QM_ASSIGN_OR_RETURN(lhs, expr) \
  QM_ASSIGN_OR_RETURN_IMPL_(QM_RESULT_CONCAT_(qm_assign_or_return_, __LINE__), lhs, expr)
#define QM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return ::qm::error_of(tmp);           \
  lhs = std::move(tmp).value()
