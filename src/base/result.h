#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace valmor::base {

// Either a value or an error, never both; the shape of std::expected, which
// clang 14 can't compile from libstdc++ 12. A result that nobody looks at is
// a dropped error, hence [[nodiscard]]; reaching for the value of a failed
// result is a bug, caught in debug builds as LLVM's Expected and abseil's
// StatusOr catch it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

  // The empty Error while the result holds a value.
  const Error& error() const { return error_; }

 private:
  T& checked() {
    assert(ok() && "value of a result that holds an error");
    return *value_;
  }
  const T& checked() const {
    assert(ok() && "value of a result that holds an error");
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace valmor::base
