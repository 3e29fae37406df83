#pragma once

#include <memory>
#include <string>
#include <utility>

namespace valmor::base {

class Error;

// One link of an error chain. Typed records (client::APIError, ...) derive
// from it and override Text and Unwrap.
class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  // The full message, the texts of the causes included where the record
  // embeds them (as "%w" does).
  virtual std::string Text() const = 0;
  // The wrapped cause; an empty Error when there is none.
  virtual Error Unwrap() const;
};

// An immutable error value, cheap to copy: a shared pointer to a record.
// A default-constructed Error means "no error". [[nodiscard]]: an error
// returned and ignored is a failure nobody hears of.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorRecord> record) : record_(std::move(record)) {}

  explicit operator bool() const { return record_ != nullptr; }
  std::string Text() const { return record_ ? record_->Text() : std::string(); }
  Error Unwrap() const;
  const ErrorRecord* record() const { return record_.get(); }

  // Identity: two values are equal when they share one record.
  friend bool operator==(const Error& a, const Error& b) { return a.record_ == b.record_; }

 private:
  std::shared_ptr<const ErrorRecord> record_;
};

// An error with a fixed text and an optional cause. The text already holds
// whatever the message says of the cause.
Error NewError(std::string text, Error cause = Error());

// The first link of err's chain (err itself or one of its causes) whose
// record is of type T, without the links around it; empty when none is.
template <class T>
Error Find(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (dynamic_cast<const T*>(e.record())) return e;
  }
  return Error();
}

// Searches err and its chain of causes for a record of type T.
template <class T>
const T* As(const Error& err) {
  const Error found = Find<T>(err);
  return found ? static_cast<const T*>(found.record()) : nullptr;
}

// Whether target is err itself or one of its causes.
bool Is(const Error& err, const Error& target);

}  // namespace valmor::base
