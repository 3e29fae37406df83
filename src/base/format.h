#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace valmor::base {

// One argument of a formatted message. It owns a copy of its value, so a
// list of them may outlive the call that made it (the retry notice does).
class Arg {
 public:
  enum class Kind { kInt, kText, kError, kDuration };

  template <std::integral T>
  Arg(T v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}       // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}     // NOLINT
  Arg(const char* v) : kind_(Kind::kText), text_(v) {}            // NOLINT
  Arg(Error v) : kind_(Kind::kError), error_(std::move(v)) {}     // NOLINT
  Arg(Duration v) : kind_(Kind::kDuration), int_(v.ns) {}         // NOLINT

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Error& error() const { return error_; }
  // The value's default printed form: what %v and %s write.
  std::string String() const;

 private:
  Kind kind_;
  int64_t int_ = 0;
  std::string text_;
  Error error_;
};

// Formats with the verbs %d (integer), %s and %v (text, error message,
// duration), %q (Go-style quoted text), %w (an error's message) and %%.
std::string Format(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<Arg, sizeof...(A)> list{Arg(args)...};
  return Format(format, list);
}

// Like Sprintf, and the error given to %w becomes the new error's cause.
Error ErrorfArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<Arg, sizeof...(A)> list{Arg(args)...};
  return ErrorfArgs(format, list);
}

}  // namespace valmor::base
