/*
 * Builds plain text errors and walks chains of causes, following Unwrap from link to link until an
 * empty Error ends the walk.
 */
#include "base/error.h"

namespace valmor::base {

namespace {

class TextError final : public ErrorRecord {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error ErrorRecord::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return record_ ? record_->Unwrap() : Error(); }

Error NewError(std::string text, Error cause) {
  return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; the loop stops at the empty end and would not find
  // it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace valmor::base
